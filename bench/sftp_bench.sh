#!/usr/bin/env bash
# SFTP transfers: Dravik against the machine's OpenSSH server with its own sftp-server, same account, same user
# key, same cipher, the servers taking turns:
#  - 1 GiB up and down with OpenSSH's `sftp -b` and with curl (libssh2);
#  - 10,000 files of 4 KiB up (`put` of all files into a folder made first: a version 3 REALPATH stats its path,
#    so `put -r` cannot ask for the canonical form of a target that does not exist yet) and down with `get -r`.
# Prints seconds (medians of BENCH_REPEAT runs, default 3) and Dravik's speed ratio (OpenSSH's time / Dravik's).
# Needs root (the account, sshd); run after building Dravik, DravikPort and the plug-ins.
#
#     bash bench/sftp_bench.sh [BUILD_DIR]        (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

build=${1:-build}
repeat=${BENCH_REPEAT:-3}
cipher=${BENCH_CIPHER:-aes128-gcm@openssh.com}
files=${BENCH_FILES:-10000}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/DravikPort" \
  "$build/Dravik/Server/plugins/SftpHost.so"; do
  [ -e "$program" ] || { echo "build $program first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/sftp-bench-XXXXXX)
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
# OpenSSH's server refuses an account without a password as locked.
echo "$account:Bench-Quarry-$RANDOM-53" | chpasswd
home=$(getent passwd "$account" | cut -d: -f6)
ssh-keygen -q -t ecdsa -b 256 -N '' -f "$work/user_ecdsa"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
cp "$work/user_ecdsa.pub" "$work/authorized_keys"
chmod 644 "$work/authorized_keys"

# Dravik: its own program folder (plug-ins and the key folders beside the program) and system root.
mkdir -p "$work/PublicKey/$account" "$work/pam.d"
cp "$work/user_ecdsa.pub" "$work/PublicKey/$account/"
chown -R "$account" "$work/PublicKey/$account"
printf 'auth required pam_unix.so\naccount required pam_unix.so\npassword required pam_unix.so\nsession required pam_unix.so\n' \
  > "$work/pam.d/dravik"
cp "$build/Dravik/Server/Dravik" "$work/Dravik"
cp -r "$build/Dravik/Server/plugins" "$work/plugins"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
DRAVIK_SYSTEM_ROOT=$work "$build/Dravik/Server/DravikPort" "$ours_port"
# The emulator's console reads a pipe that stays open until the end of the run.
mkfifo "$work/console"
sleep 100000 > "$work/console" &
pids+=($!)
DRAVIK_SYSTEM_ROOT=$work DRAVIK_PAM_CONFDIR=$work/pam.d DRAVIK_START_AT_ONCE=1 \
  "$work/Dravik" -emulate < "$work/console" > "$work/ours.log" 2>&1 &
pids+=($!)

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
UsePAM no
UseDNS no
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
if [ ! -d /run/sshd ]; then
  mkdir -m 755 /run/sshd
  made_privsep_dir=1
fi
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
pids+=($!)

# The data: 1 GiB of random bytes and a folder of small files, on the client's side.
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
mkdir -p "$work/many"
for i in $(seq "$files"); do head -c 4096 /dev/urandom > "$work/many/f$i"; done

ssh_options=(-F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o IdentitiesOnly=yes
             -i "$work/user_ecdsa" -c "$cipher")
for port in "$ours_port" "$openssh_port"; do
  for _ in $(seq 100); do
    sftp "${ssh_options[@]}" -P "$port" -b - "$account@127.0.0.1" <<< "pwd" > /dev/null 2>&1 && break
    sleep 0.2
  done
done

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > "$work/last.log" 2>&1 || { echo "failed: $*" >&2; tail -n 5 "$work/last.log" "$work/ours.log" >&2; return 1; }
  end=$(date +%s.%N)
  awk "BEGIN { printf \"%.2f\", $end - $start }"
}
batch() { sftp "${ssh_options[@]}" -P "$1" -b - "$account@127.0.0.1" <<< "$2"; }
curl_sftp() {
  curl -s -S -k --key "$work/user_ecdsa" --pubkey "$work/user_ecdsa.pub" -u "$account:" \
    "sftp://127.0.0.1:$1/~/$2" "${@:3}"
}
clean_home() { find "$home" -mindepth 1 -maxdepth 1 ! -name '.*' -exec rm -rf {} +; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A times
cases=(sftp-up sftp-down curl-up curl-down many-up many-down)
run_case() {
  local name=$1 port=$2
  case $name in
    sftp-up) seconds batch "$port" "put $work/big.bin big.bin" ;;
    sftp-down) seconds batch "$port" "get big.bin $work/down.bin" ;;
    curl-up) seconds curl_sftp "$port" big2.bin -T "$work/big.bin" ;;
    curl-down) seconds curl_sftp "$port" big2.bin -o "$work/down2.bin" ;;
    many-up) seconds batch "$port" "mkdir many"$'\n'"put $work/many/* many/" ;;
    many-down) seconds batch "$port" "get -r many $work/many-down" ;;
  esac
}
for run in $(seq "$repeat"); do
  for server in ours openssh; do
    port=$ours_port
    [ "$server" = openssh ] && port=$openssh_port
    clean_home
    rm -rf "$work/down.bin" "$work/down2.bin" "$work/many-down"
    for name in "${cases[@]}"; do
      times[$server.$name]+="$(run_case "$name" "$port") "
    done
    cmp -s "$work/big.bin" "$work/down.bin" || { echo "$server: sftp download differs" >&2; exit 1; }
    cmp -s "$work/big.bin" "$work/down2.bin" || { echo "$server: curl download differs" >&2; exit 1; }
    diff -rq "$work/many" "$work/many-down" > /dev/null || { echo "$server: small files differ" >&2; exit 1; }
  done
done

for name in "${cases[@]}"; do
  ours=$(tr ' ' '\n' <<< "${times[ours.$name]}" | grep . | median)
  theirs=$(tr ' ' '\n' <<< "${times[openssh.$name]}" | grep . | median)
  echo "$name: Dravik ${ours}s, OpenSSH ${theirs}s, ratio $(awk "BEGIN { printf \"%.2f\", $theirs / $ours }")"
done
