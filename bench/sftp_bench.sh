#!/usr/bin/env bash
# SFTP and SCP transfers: Dravik against the machine's OpenSSH server with its own sftp-server and scp, same
# account, same user key, same cipher, the servers taking turns:
#  - BENCH_BYTES (default 1 GiB) up and down with OpenSSH's `sftp -b`, with curl (libssh2) and with `scp -O`;
#  - the same download with `sftp -B 32768` (sftp-down-32k): OpenSSH's sftp asks 32 KiB per read unless the server
#    announces larger limits through OpenSSH's own extension, which OpenSSH's server does (255 KiB per read) and
#    Dravik's set of extensions does not, so that sftp-down sends Dravik 8 times as many requests;
#    here both servers answer the same requests;
#  - 10,000 files of 4 KiB (BENCH_FILES) up with `put -r` and down with `get -r`;
#  - paramiko's `get` of BENCH_PARAMIKO_BYTES (default 256 MiB) with aes128-ctr and hmac-sha2-256 (paramiko-down):
#    a client that asks 32 KiB per read with many reads outstanding and whose work per packet is the largest.
# Prints seconds (medians of BENCH_REPEAT runs, default 3) and Dravik's speed ratio (OpenSSH's time / Dravik's),
# with the CPU seconds of the client's own programs in Dravik's runs and OpenSSH's time over them. Where the client
# is one program busy the whole time (curl), no server can be faster than its work, so that is the highest ratio
# within reach; OpenSSH's sftp and scp run two programs side by side, whose seconds together can exceed the time.
# Beside them, each server's CPU seconds for the case (OpenSSH's: its server and sftp-server or scp together), and
# for the small files the milliseconds of server CPU per file. BENCH_CASES names the cases to run (default all).
# Needs root (the account, sshd); run after building Dravik, DravikPort and the plug-ins.
#
#     bash bench/sftp_bench.sh [BUILD_DIR]        (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/openssh_server.sh

build=${1:-build}
repeat=${BENCH_REPEAT:-3}
cipher=${BENCH_CIPHER:-aes128-gcm@openssh.com}
files=${BENCH_FILES:-10000}
bytes=${BENCH_BYTES:-$((1024 * 1024 * 1024))}
paramiko_bytes=${BENCH_PARAMIKO_BYTES:-$((256 * 1024 * 1024))}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/DravikPort" \
  "$build/Dravik/Server/plugins/SftpHost.so" "$build/Dravik/Server/plugins/ScpHost.so"; do
  [ -e "$program" ] || { echo "build $program first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/sftp-bench-XXXXXX)
chmod 755 "$work"
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# OpenSSH's server refuses an account without a password as locked.
make_account "dvb$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')" "Bench-Quarry-$RANDOM-53"
home=$(getent passwd "$account" | cut -d: -f6)
ssh-keygen -q -t ecdsa -b 256 -N '' -f "$work/user_ecdsa"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
cp "$work/user_ecdsa.pub" "$work/authorized_keys"
chmod 644 "$work/authorized_keys"

# Dravik: its own program folder (host key, key folders and plug-ins beside the program) and system root.
dravik_key "$work/user_ecdsa.pub"
chown -R "$account" "$(dravik_root)/PublicKey/$account"
ours_port=$(free_port)
DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/Dravik/Server/DravikPort" "$ours_port"
start_dravik "$build"

start_openssh "$work" "$work/host_ed25519" "$work/authorized_keys" 'PasswordAuthentication no' 'UsePAM no' \
  'Subsystem sftp /usr/lib/openssh/sftp-server'

# The data: BENCH_BYTES (default 1 GiB) of random bytes and a folder of small files, on the client's side.
head -c "$bytes" /dev/urandom > "$work/big.bin"
mkdir -p "$work/many"
for i in $(seq "$files"); do head -c 4096 /dev/urandom > "$work/many/f$i"; done
head -c "$paramiko_bytes" /dev/urandom > "$work/paramiko.bin"
# paramiko's download: python3 get.py PORT ACCOUNT KEY REMOTE LOCAL.
cat > "$work/get.py" <<'PYEOF'
import socket, sys, paramiko
port, account, key, remote, local = sys.argv[1:]
transport = paramiko.Transport(socket.create_connection(("127.0.0.1", int(port)), timeout=60))
options = transport.get_security_options()
options.ciphers = ("aes128-ctr",)
options.digests = ("hmac-sha2-256",)
transport.connect(username=account, pkey=paramiko.ECDSAKey.from_private_key_file(key))
sftp = paramiko.SFTPClient.from_transport(transport)
sftp.get(remote, local)
transport.close()
PYEOF

ssh_options=(-F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o IdentitiesOnly=yes
             -i "$work/user_ecdsa" -c "$cipher")
for port in "$ours_port" "$openssh_port"; do
  for _ in $(seq 100); do
    sftp "${ssh_options[@]}" -P "$port" -b - "$account@127.0.0.1" <<< "pwd" > /dev/null 2>&1 && break
    sleep 0.2
  done
done

# Runs one case against the server of the pid given: prints its seconds, the client's CPU seconds and the server's.
# The writes of the case before (the client's and the server's) are flushed first, so that no case pays for the
# write-back of another's gigabyte.
seconds() {
  local pid=$1 start cpu
  shift
  sync
  cpu=$(server_cpu "$pid")
  start=$(now)
  timed "$work/client.time" "$@" > "$work/last.log" 2>&1 ||
    { echo "failed: $*" >&2; tail -n 5 "$work/last.log" "$work/ours.log" >&2; return 1; }
  echo "$(calc "$(now) - $start") $(cpu_seconds "$work/client.time") $(calc "$(server_cpu "$pid") - $cpu")"
}
# batch PORT COMMANDS [SFTP OPTIONS...]
batch() { sftp "${ssh_options[@]}" "${@:3}" -P "$1" -b - "$account@127.0.0.1" <<< "$2"; }
curl_sftp() {
  curl -s -S -k --key "$work/user_ecdsa" --pubkey "$work/user_ecdsa.pub" -u "$account:" \
    "sftp://127.0.0.1:$1/~/$2" "${@:3}"
}
scp_copy() { scp -O "${ssh_options[@]}" -P "$@"; }
clean_home() { find "$home" -mindepth 1 -maxdepth 1 ! -name '.*' -exec rm -rf {} +; }

declare -A times client_times server_times
read -r -a cases <<< "${BENCH_CASES:-sftp-up sftp-down sftp-down-32k curl-up curl-down scp-up scp-down many-up many-down paramiko-down}"
run_case() {
  local name=$1 port=$2 pid=$3
  case $name in
    sftp-up) seconds "$pid" batch "$port" "put $work/big.bin big.bin" ;;
    sftp-down) seconds "$pid" batch "$port" "get big.bin $work/down.bin" ;;
    sftp-down-32k) seconds "$pid" batch "$port" "get big.bin $work/down4.bin" -B 32768 ;;
    curl-up) seconds "$pid" curl_sftp "$port" big2.bin -T "$work/big.bin" ;;
    curl-down) seconds "$pid" curl_sftp "$port" big2.bin -o "$work/down2.bin" ;;
    scp-up) seconds "$pid" scp_copy "$port" "$work/big.bin" "$account@127.0.0.1:big3.bin" ;;
    scp-down) seconds "$pid" scp_copy "$port" "$account@127.0.0.1:big3.bin" "$work/down3.bin" ;;
    many-up) seconds "$pid" batch "$port" "put -r $work/many" ;;
    many-down) seconds "$pid" batch "$port" "get -r many $work/many-down" ;;
    paramiko-down) seconds "$pid" /usr/bin/python3 "$work/get.py" "$port" "$account" "$work/user_ecdsa" paramiko.bin \
      "$work/down5.bin" ;;
    *) echo "unknown case $name" >&2; return 1 ;;
  esac
}
# Whether the case was run: its download is then compared with what was sent.
ran() { [[ " ${cases[*]} " == *" $1 "* ]]; }
# The upload case that puts a download case's file on the server, and the file's name in the client's folder and
# on the server.
declare -A upload_of=([sftp-down]=sftp-up [sftp-down-32k]=sftp-up [curl-down]=curl-up [scp-down]=scp-up
                      [many-down]=many-up [paramiko-down]=paramiko)
declare -A source_of=([sftp-up]="big.bin big.bin" [curl-up]="big.bin big2.bin" [scp-up]="big.bin big3.bin"
                      [many-up]="many many" [paramiko]="paramiko.bin paramiko.bin")
# A download case whose upload does not run before it in the list finds its file on the server all the same:
# it is copied into the account's home folder, outside any timing.
place_downloads() {
  local name upload earlier=" " from to
  for name in "${cases[@]}"; do
    upload=${upload_of[$name]:-}
    earlier+="$name "
    [ -n "$upload" ] && [[ $earlier != *" $upload "* ]] || continue
    read -r from to <<< "${source_of[$upload]}"
    [ -e "$home/$to" ] || { cp -r "$work/$from" "$home/$to" && chown -R "$account:" "$home/$to"; }
  done
}
for _ in $(seq "$repeat"); do
  for server in ours openssh; do
    port=$ours_port pid=$ours_pid
    [ "$server" = openssh ] && port=$openssh_port pid=$sshd_pid
    clean_home
    rm -rf "$work/down.bin" "$work/down2.bin" "$work/down3.bin" "$work/down4.bin" "$work/down5.bin" "$work/many-down"
    place_downloads
    for name in "${cases[@]}"; do
      read -r wall client cpu <<< "$(run_case "$name" "$port" "$pid")"
      times[$server.$name]+="$wall "
      client_times[$server.$name]+="$client "
      server_times[$server.$name]+="$cpu "
    done
    ! ran sftp-down || cmp -s "$work/big.bin" "$work/down.bin" || { echo "$server: sftp download differs" >&2; exit 1; }
    ! ran sftp-down-32k || cmp -s "$work/big.bin" "$work/down4.bin" ||
      { echo "$server: sftp download of 32 KiB reads differs" >&2; exit 1; }
    ! ran curl-down || cmp -s "$work/big.bin" "$work/down2.bin" || { echo "$server: curl download differs" >&2; exit 1; }
    ! ran scp-down || cmp -s "$work/big.bin" "$work/down3.bin" || { echo "$server: scp download differs" >&2; exit 1; }
    ! ran paramiko-down || cmp -s "$work/paramiko.bin" "$work/down5.bin" ||
      { echo "$server: paramiko download differs" >&2; exit 1; }
    ! ran many-down || diff -rq "$work/many" "$work/many-down" > /dev/null ||
      { echo "$server: small files differ" >&2; exit 1; }
  done
done

echo "Dravik against OpenSSH, seconds, median of $repeat (ratio: OpenSSH's time / Dravik's; client: CPU seconds"
echo "of the client's programs in Dravik's runs; ceiling: OpenSSH's time over that; server CPU: CPU seconds of"
echo "Dravik / of OpenSSH's server with sftp-server or scp, and for the small files ms per file):"
for name in "${cases[@]}"; do
  read -r -a ours <<< "${times[ours.$name]}"
  read -r -a theirs <<< "${times[openssh.$name]}"
  read -r -a client <<< "${client_times[ours.$name]}"
  read -r -a ours_cpu <<< "${server_times[ours.$name]}"
  read -r -a theirs_cpu <<< "${server_times[openssh.$name]}"
  ours_median=$(median "${ours[@]}")
  theirs_median=$(median "${theirs[@]}")
  client_median=$(median "${client[@]}")
  ours_cpu_median=$(median "${ours_cpu[@]}")
  theirs_cpu_median=$(median "${theirs_cpu[@]}")
  per_file=
  [[ $name == many-* ]] && per_file=$(printf '   per file %.3f / %.3f ms' "$(calc "$ours_cpu_median * 1000 / $files")" \
    "$(calc "$theirs_cpu_median * 1000 / $files")")
  printf '  %-14s Dravik %8.3f   OpenSSH %8.3f   ratio %5.2f   client %8.3f   ceiling %5.2f   server CPU %7.3f / %7.3f%s\n' \
    "$name" "$ours_median" "$theirs_median" "$(calc "$theirs_median / $ours_median")" "$client_median" \
    "$(calc "$theirs_median / $client_median")" "$ours_cpu_median" "$theirs_cpu_median" "$per_file"
done
