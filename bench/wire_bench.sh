#!/usr/bin/env bash
# WireCore against the machine's OpenSSH server, both driven by the same OpenSSH client on loopback:
#  - throughput: 1 GiB into a command that reads everything and prints the byte count ("discard" on ours,
#    `wc -c` on OpenSSH's), per cipher; the best of BENCH_REPEAT runs each (default 5), the servers taking turns;
#  - connection rate: BENCH_CONNECTIONS (default 200) sequential connections running a trivial command.
# Both servers get the same ed25519 host key, user key and key exchange, so only the server side differs.
#
#     bash bench/wire_bench.sh [BUILD_DIR]        (default: build; needs the WireBenchServer target built)
set -euo pipefail
# A failed transfer or connection inside $(...) stops the run instead of printing a figure.
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

build=${1:-build}
server_program=$build/bench/WireBenchServer
sshd_program=/usr/sbin/sshd
repeat=${BENCH_REPEAT:-5}
connections=${BENCH_CONNECTIONS:-200}
ciphers=(aes128-gcm@openssh.com chacha20-poly1305@openssh.com)
bytes=$((1024 * 1024 * 1024))

[ -x "$server_program" ] ||
  { echo "build $server_program first (cmake --build $build --target WireBenchServer)" >&2; exit 2; }
[ -x "$sshd_program" ] || { echo "$sshd_program is missing (Debian package openssh-server)" >&2; exit 2; }

work=$(mktemp -d /tmp/wire-bench-XXXXXX)
pids=()
made_privsep_dir=0
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "$made_privsep_dir" = 1 ]; then
    rmdir /run/sshd 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519" -C bench-host
ssh-keygen -q -t ed25519 -N '' -f "$work/user_ed25519" -C bench-user
cp "$work/user_ed25519.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"

# Ours: picks a free loopback port and prints it.
DRAVIK_SYSTEM_ROOT=$work "$server_program" 0 "$work/host_ed25519" "$work/authorized_keys" > "$work/ours.port" \
  2> "$work/ours.log" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/ours.port" ] && break
  sleep 0.1
done
ours_port=$(head -n1 "$work/ours.port")
[ -n "$ours_port" ] || { echo "WireBenchServer did not start:" >&2; cat "$work/ours.log" >&2; exit 1; }

# OpenSSH's server: in the foreground of its own process, with a configuration, key and pid file of its own in the
# scratch folder. It cannot be told to pick a port, so the kernel picks one for a socket that is closed again.
openssh_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$openssh_port
HostKey $work/host_ed25519
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
MaxStartups 100:30:200
# The command runs in the account's shell, and bash reads its start-up file when it believes sshd started it
# (a first-level shell with SSH_CLIENT set); that time belongs to the account, not to the server being measured.
SetEnv SHLVL=1
EOF
# As root OpenSSH's server wants its (empty) privilege separation folder, which its service unit would make.
if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 755 /run/sshd
  made_privsep_dir=1
fi
"$sshd_program" -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
pids+=($!)

client=(ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o BatchMode=yes
        -o LogLevel=ERROR -o ConnectTimeout=10 -o IdentitiesOnly=yes -o Compression=no
        -o KexAlgorithms=curve25519-sha256 -o HostKeyAlgorithms=ssh-ed25519 -i "$work/user_ed25519"
        -l "$(id -un)")

for _ in $(seq 100); do
  timeout 10 "${client[@]}" -p "$openssh_port" 127.0.0.1 true 2>/dev/null && break
  sleep 0.1
done
timeout 10 "${client[@]}" -p "$openssh_port" 127.0.0.1 true ||
  { echo "OpenSSH's server did not start:" >&2; cat "$work/sshd.log" >&2; exit 1; }
[ "$(timeout 10 "${client[@]}" -p "$ours_port" 127.0.0.1 'echo x')" = x ] ||
  { echo "WireBenchServer does not answer:" >&2; cat "$work/ours.log" >&2; exit 1; }

now() { date +%s.%N; }
# Arithmetic on decimals: calc EXPRESSION with awk's operators.
calc() { awk "BEGIN { print ($1) }"; }

# Seconds for one 1 GiB transfer; fails unless the far side counted every byte.
transfer() {
  local port=$1 cipher=$2 command=$3 start end count
  start=$(now)
  if ! count=$(head -c "$bytes" /dev/zero | timeout 300 "${client[@]}" -c "$cipher" -p "$port" 127.0.0.1 "$command")
  then
    echo "transfer through port $port with $cipher failed" >&2
    return 1
  fi
  end=$(now)
  count=$(echo "$count" | tr -d ' \r\n')
  if [ "$count" != "$bytes" ]; then
    echo "transfer through port $port with $cipher counted '$count' bytes, not $bytes" >&2
    return 1
  fi
  calc "$end - $start"
}

# MiB/s of one transfer.
rate() {
  local seconds
  seconds=$(transfer "$@")
  calc "$bytes / 1048576 / $seconds"
}

max() {
  if [ "$(calc "$1 > $2")" = 1 ]; then echo "$1"; else echo "$2"; fi
}

# Seconds for the sequential connections.
connect_many() {
  local port=$1 command=$2 start end
  start=$(now)
  for _ in $(seq "$connections"); do
    timeout 30 "${client[@]}" -p "$port" 127.0.0.1 "$command" > /dev/null
  done
  end=$(now)
  calc "$end - $start"
}

echo "Throughput, 1 GiB, best of $repeat (MiB/s; ratio > 1: WireCore is faster):"
printf '  %-32s %10s %10s %8s\n' cipher WireCore OpenSSH ratio
for cipher in "${ciphers[@]}"; do
  # Alternating, so both servers meet the same changes in the machine's other load.
  ours=0
  theirs=0
  for _ in $(seq "$repeat"); do
    run=$(rate "$ours_port" "$cipher" discard)
    ours=$(max "$ours" "$run")
    run=$(rate "$openssh_port" "$cipher" 'wc -c')
    theirs=$(max "$theirs" "$run")
  done
  printf '  %-32s %10.1f %10.1f %8.2f\n' "$cipher" "$ours" "$theirs" "$(calc "$ours / $theirs")"
done

echo "$connections sequential connections (seconds; ratio > 1: WireCore is faster):"
ours=$(connect_many "$ours_port" 'echo x')
theirs=$(connect_many "$openssh_port" true)
printf '  WireCore %.2f   OpenSSH %.2f   ratio %.2f\n' "$ours" "$theirs" "$(calc "$theirs / $ours")"
