#!/usr/bin/env bash
# Session channel throughput: Dravik against the machine's OpenSSH server, both driven by the same OpenSSH client
# with the same key and cipher on loopback: 1 GiB into `cat > /dev/null` on the server, and 1 GiB out of `cat` of
# a file. Prints each rate (MiB/s, best of the runs) and Dravik's ratio. Needs root (a throwaway account, sshd);
# run after building Dravik, DravikPort and the plug-ins (DravikPlugins).
#
#     bash bench/server_bench.sh [BUILD_DIR]        (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

build=${1:-build}
mebibytes=${BENCH_MIB:-1024}
runs=${BENCH_RUNS:-3}
cipher=${BENCH_CIPHER:-aes128-gcm@openssh.com}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/DravikPort" \
               "$build/Dravik/Server/plugins/SessionHost.so"; do
  [ -e "$program" ] || { echo "build $program first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/server-bench-XXXXXX)
chmod 755 "$work"
account=dvb$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
pids=()
made_privsep_dir=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ "$made_privsep_dir" = 1 ] && rmdir /run/sshd 2>/dev/null
  userdel -r -f "$account" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

useradd -m -s /bin/sh "$account"
ssh-keygen -q -t ecdsa -b 256 -N '' -f "$work/client_key"
mkdir -p "$work/PublicKey/$account"
cp "$work/client_key.pub" "$work/PublicKey/$account/client_key.pub"
cp "$work/client_key.pub" "$work/authorized_keys"
chown -R "$account" "$work/PublicKey/$account"
chmod 644 "$work/authorized_keys"
head -c "${mebibytes}M" /dev/urandom > "$work/data"
chmod 644 "$work/data"

# Dravik: its own program folder (host key, key folders and plug-ins beside the program) and system root.
mkdir -p "$work/pam.d"
printf 'auth required pam_unix.so\naccount required pam_unix.so\npassword required pam_unix.so\nsession required pam_unix.so\n' \
  > "$work/pam.d/dravik"
cp "$build/Dravik/Server/Dravik" "$work/Dravik"
ln -s "$(realpath "$build/Dravik/Server/plugins")" "$work/plugins"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
DRAVIK_SYSTEM_ROOT=$work "$build/Dravik/Server/DravikPort" "$ours_port"
(sleep 100000) | DRAVIK_SYSTEM_ROOT=$work DRAVIK_PAM_CONFDIR=$work/pam.d DRAVIK_START_AT_ONCE=1 \
  "$work/Dravik" -emulate > "$work/ours.log" 2>&1 &
pids+=($!)

ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
openssh_port=$(free_port)
cat > "$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$openssh_port
HostKey $work/host_ed25519
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM yes
UseDNS no
EOF
if [ ! -d /run/sshd ]; then
  mkdir -m 755 /run/sshd
  made_privsep_dir=1
fi
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
pids+=($!)

client() {
  ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o BatchMode=yes \
    -o IdentitiesOnly=yes -o LogLevel=ERROR -o Compression=no -c "$cipher" -i "$work/client_key" -p "$1" \
    "$account@127.0.0.1" "$2"
}
for port in "$ours_port" "$openssh_port"; do
  for _ in $(seq 50); do client "$port" /bin/true < /dev/null && break; sleep 0.2; done
done

# MiB/s of the best run of one direction on one server.
rate() {
  local port=$1 direction=$2 best=0 start end
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    if [ "$direction" = in ]; then
      client "$port" '/bin/sh -c "cat > /dev/null"' < "$work/data"
    else
      client "$port" "cat $work/data" < /dev/null > /dev/null
    fi
    end=$(date +%s.%N)
    best=$(awk "BEGIN { r = $mebibytes / ($end - $start); print (r > $best ? r : $best) }")
  done
  printf '%.1f' "$best"
}
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

ours_in=$(rate "$ours_port" in)
openssh_in=$(rate "$openssh_port" in)
ours_out=$(rate "$ours_port" out)
openssh_out=$(rate "$openssh_port" out)

echo "into cat > /dev/null ($mebibytes MiB, $cipher), MiB/s: Dravik $ours_in, OpenSSH $openssh_in, ratio $(calc "$ours_in / $openssh_in")"
echo "out of cat file ($mebibytes MiB, $cipher), MiB/s: Dravik $ours_out, OpenSSH $openssh_out, ratio $(calc "$ours_out / $openssh_out")"
