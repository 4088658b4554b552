#!/bin/bash
# Opening the control panel on another machine's configuration against opening it locally (as root, after building
# Dravik, DravikPlugins, BenchSetting and RemoteConfigBench): Dravik on a loopback port with a system root of its
# own and its configuration of default size; that configuration read as the panel reads it, once from the root's
# registry directly and once over SSH through WireCore's remote store, logged on as root with a fresh key (the
# median of BENCH_REPEAT reads each, after the one logon). The goal: the remote read within twice the local one, the
# logon besides.
#
#   bash bench/remote_config_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
repeat=${BENCH_REPEAT:-9}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/openssh_server.sh
. "$here/openssh_server.sh"
for program in "$build/Dravik/Server/Dravik" "$build/bench/BenchSetting" "$build/bench/RemoteConfigBench"; do
  [ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
done
work=$(mktemp -d)
trap bench_cleanup EXIT

root=$(dravik_root)
mkdir -p "$root" "$work/home/.ssh"
port=$(free_port)
DRAVIK_SYSTEM_ROOT=$root "$build/bench/BenchSetting" "Port=$port"
ssh-keygen -q -t ecdsa -b 256 -N '' -f "$work/home/.ssh/id_ecdsa"
mkdir -p "$root/PublicKey/root"
cp "$work/home/.ssh/id_ecdsa.pub" "$root/PublicKey/root/"
start_dravik "$build"
for _ in $(seq 100); do
  ssh-keyscan -p "$port" 127.0.0.1 > "$work/home/.ssh/known_hosts" 2> /dev/null && [ -s "$work/home/.ssh/known_hosts" ] && break
  sleep 0.1
done
[ -s "$work/home/.ssh/known_hosts" ] || { echo "the server does not answer:" >&2; tail -n 5 "$work/ours.log" >&2; exit 1; }

local_line=$(DRAVIK_SYSTEM_ROOT=$root "$build/bench/RemoteConfigBench" local "$repeat")
remote_lines=$(HOME=$work/home "$build/bench/RemoteConfigBench" remote "$repeat" "root@127.0.0.1:$port")
echo "$local_line"
echo "$remote_lines"
local_ms=$(echo "$local_line" | awk '{ print $3 }')
remote_ms=$(echo "$remote_lines" | awk '/remote read/ { print $3 }')
echo "remote / local read: $(calc "$remote_ms / $local_ms") (goal: at most 2)"
