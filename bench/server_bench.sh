#!/usr/bin/env bash
# Dravik against the machine's OpenSSH server, both driven by the same OpenSSH client on loopback with
# curve25519-sha256, aes128-gcm, an RSA 3072 host key (rsa-sha2-512) and an ECDSA P-256 user key.
#  - connection rate: BENCH_CONNECTIONS (default 200) `ssh host true` one after the other, and as many 16 at a
#    time, with each server's CPU milliseconds per connection (its reaped children's included), and Dravik's own
#    threads' alone beside (starting `true` costs this machine several milliseconds of CPU, more at 16 at a time);
#  - memory of an idle logged-on session with a program running: BENCH_IDLE (default 200) more `ssh host sleep`
#    beside as many already open, the growth of Dravik's proportional set size against that of all of OpenSSH's
#    server processes, the user's program (`sleep` and a shell running it) left out on both;
#  - Dravik alone, first: BENCH_CHURN (default 2,000; 0 leaves it out) `ssh host true` one after the other on
#    the fresh server, its proportional set size after the first 200 and after all of them, and beside it its
#    anonymous memory (its heap and stacks, which shared and file-backed pages coming and going do not move);
#  - BENCH_BYTES (default 1 GiB) through a forward (`ssh -W` to a loopback service that counts what it gets);
#  - session channels: BENCH_BYTES of a file into `ssh host 'cat > /dev/null'` and out of `ssh host cat file`;
#    Dravik grants the 2 MiB window OpenSSH's server grants, and once more into cat with its default 128 KiB
#    (with aes128-gcm, then with chacha20-poly1305);
#  - Dravik alone: brute force from 4 addresses (up to 200 wrong passwords each: the attempts until the address is
#    denied, and the time of a good logon meanwhile), and 100 concurrent logons of one account under a per-user
#    limit of 10 (how many are admitted, and how long until every client has its answer).
# The servers take turns over BENCH_REPEAT (default 3) runs; figures are medians, ratios > 1 favour Dravik (for
# memory the ratio is Dravik's growth over OpenSSH's: lower is better). The session channels' rows give the
# server's CPU seconds per GiB beside their times. BENCH_CASES names the cases to run (default all): churn
# one-by-one sixteen idle forward into-cat out-of-cat into-cat-default-window brute-force user-limit.
# Needs root (a throwaway account, OpenSSH's server); run after building Dravik, the plug-ins (DravikPlugins) and
# BenchSetting.
#
#     bash bench/server_bench.sh [BUILD_DIR]        (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/openssh_server.sh

build=${1:-build}
repeat=${BENCH_REPEAT:-3}
connections=${BENCH_CONNECTIONS:-200}
idle=${BENCH_IDLE:-200}
churn=${BENCH_CHURN:-2000}
bytes=${BENCH_BYTES:-$((1024 * 1024 * 1024))}
read -r -a cases <<< "${BENCH_CASES:-churn one-by-one sixteen idle forward into-cat out-of-cat into-cat-default-window brute-force user-limit}"
ran() { [[ " ${cases[*]} " == *" $1 "* ]]; }
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/plugins/SessionHost.so" "$build/bench/BenchSetting" \
               /usr/sbin/sshd; do
  [ -e "$program" ] || { echo "build or install $program first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/server-bench-XXXXXX)
chmod 755 "$work"
password=Bench-Harbour-$RANDOM-38
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

make_account "dvs$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')" "$password"
user_key "$work/user_key"
printf '#!/bin/sh\necho "%s"\n' "$password" > "$work/askpass"
printf '#!/bin/sh\necho wrong-password\n' > "$work/askpass-wrong"
chmod 755 "$work/askpass" "$work/askpass-wrong"
# The file the session channels carry, readable by the account.
head -c "$bytes" /dev/urandom > "$work/data"
chmod 644 "$work/data"

# The loopback services: one writes a line to each connection and closes it, the other counts what it receives
# until the end and answers the count.
cat > "$work/service.py" <<'EOF'
import socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1024)
print(s.getsockname()[1], flush=True)
def serve(c):
    if sys.argv[1] == "line":
        c.sendall(b"x\n")
    else:
        n = 0
        while True:
            d = c.recv(1 << 20)
            if not d:
                break
            n += len(d)
        c.sendall(b"%d\n" % n)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
EOF
for kind in line count; do
  python3 "$work/service.py" "$kind" > "$work/$kind.port" &
  pids+=($!)
done
for _ in $(seq 100); do
  [ -s "$work/line.port" ] && [ -s "$work/count.port" ] && break
  sleep 0.05
done
line_port=$(head -n1 "$work/line.port")
count_port=$(head -n1 "$work/count.port")

# Dravik: its own program folder (host key, key folders and plug-ins beside the program) and system root.
setting() { DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/bench/BenchSetting" "$@"; }
ours_port=$(free_port)
# The session channels grant the client the receive window OpenSSH's server grants (2 MiB), so that both relay
# the same amount in flight; a last row measures Dravik's default window (128 KiB) against it.
openssh_session_window=2097152
setting "Port=$ours_port" "Key Exchange Methods=curve25519-sha256" "Deny Host After Failure=1" "Deny Host After Failure Count=20" \
  "Deny Hosts File=$work/denyhosts.txt" "Session Channel Window Size=$openssh_session_window"
start_dravik "$build"

ssh-keygen -q -t rsa -b 3072 -N '' -f "$work/host_rsa"
start_openssh "$work" "$work/host_rsa" "$work/authorized_keys" 'PasswordAuthentication yes' 'UsePAM yes' \
  'AllowTcpForwarding yes'

client=(ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR
        -o ConnectTimeout=20 -o IdentitiesOnly=yes -o Compression=no -o KexAlgorithms=curve25519-sha256
        -o HostKeyAlgorithms=rsa-sha2-512 -o PubkeyAcceptedAlgorithms=ecdsa-sha2-nistp256
        -c aes128-gcm@openssh.com -i "$work/user_key" -l "$account")
key_client=("${client[@]}" -o BatchMode=yes -o PreferredAuthentications=publickey)

# One connection's work: the line of the service through -W.
one() { timeout 10 "${key_client[@]}" -p "$1" -W "127.0.0.1:$line_port" 127.0.0.1 < /dev/null; }
for port in "$ours_port" "$openssh_port"; do
  for _ in $(seq 30); do
    [ "$(one "$port" 2>/dev/null)" = x ] && break
    sleep 0.1
  done
  [ "$(one "$port")" = x ] ||
    { echo "the server on port $port does not serve:" >&2; tail -n 5 "$work/ours.log" "$work/sshd.log" >&2; exit 1; }
done

# COUNT connections to the server, WIDTH at a time.
connections_to() {
  local port=$1 count=$2 width=$3
  seq "$count" | xargs -P "$width" -I{} timeout 30 "${key_client[@]}" -p "$port" 127.0.0.1 true > /dev/null
}

# CPU seconds of Dravik's own threads so far, without the programs it started: own_cpu PID.
own_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
# Seconds for the connections, one after the other or 16 at a time, and the server's CPU milliseconds per
# connection; for Dravik also those of its own threads alone (the user's program, `true`, left out).
connect_many() {
  local port=$1 pid=$2 width=$3 start end cpu own
  cpu=$(server_cpu "$pid")
  own=$(own_cpu "$pid")
  start=$(now)
  connections_to "$port" "$connections" "$width"
  end=$(now)
  echo "$(calc "$end - $start") $(calc "($(server_cpu "$pid") - $cpu) * 1000 / $connections")" \
    "$([ "$pid" = "$ours_pid" ] && calc "($(own_cpu "$pid") - $own) * 1000 / $connections")"
}

# The proportional set size in KiB of the process and its descendants, without the user's programs (`sleep` and
# a shell that runs it).
pss_tree() {
  local pid=$1 total=0 child
  case $(cat "/proc/$pid/comm" 2>/dev/null) in
    sleep | sh | dash | bash) ;;
    *) total=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0) ;;
  esac
  for child in $(pgrep -P "$pid" || true); do
    total=$((total + $(pss_tree "$child")))
  done
  echo "$total"
}

# Opens idle logged-on sessions running `sleep` until LAST of them run, and waits until each has its program.
open_idle() {
  local port=$1 first=$2 last=$3 i
  for i in $(seq "$first" "$last"); do
    "${key_client[@]}" -p "$port" 127.0.0.1 "sleep 3600" < /dev/null > /dev/null 2>&1 &
    clients+=($!)
  done
  for _ in $(seq 600); do
    [ "$(pgrep -u "$account" -x sleep | wc -l)" -ge "$last" ] && break
    sleep 0.1
  done
  sleep 1
}

# KiB each further idle logged-on session adds to the server: the growth from BENCH_IDLE sessions to twice as
# many, so that the allocator's state from the earlier measurements (memory it keeps or hands back) is the same at
# both readings.
idle_growth() {
  local port=$1 pid=$2 before after
  open_idle "$port" 1 "$idle"
  before=$(pss_tree "$pid")
  open_idle "$port" $((idle + 1)) $((2 * idle))
  after=$(pss_tree "$pid")
  kill "${clients[@]}" 2>/dev/null || true
  wait "${clients[@]}" 2>/dev/null || true
  clients=()
  for _ in $(seq 300); do
    pgrep -u "$account" -x sleep > /dev/null || break
    sleep 0.1
  done
  sleep 2
  calc "($after - $before) / $idle"
}

# Seconds for the bytes through a forward; fails unless the service counted every one.
forward() {
  local port=$1 start end count
  start=$(now)
  count=$(head -c "$bytes" /dev/zero | timeout 600 "${key_client[@]}" -p "$port" -W "127.0.0.1:$count_port" 127.0.0.1)
  end=$(now)
  [ "$count" = "$bytes" ] || { echo "the forward through port $port (Dravik $ours_port, OpenSSH $openssh_port) counted '$count', not $bytes" >&2; return 1; }
  calc "$end - $start"
}

# Seconds for the file into `cat > /dev/null` in a session channel, and out of `cat` of it (every byte counted),
# with the server's CPU seconds per GiB. into_cat_cipher, when set, names the client's cipher for into_cat.
into_cat_cipher=()
into_cat() {
  local port=$1 pid=$2 start end cpu
  cpu=$(server_cpu "$pid")
  start=$(now)
  timeout 600 "${key_client[@]}" "${into_cat_cipher[@]}" -p "$port" 127.0.0.1 '/bin/sh -c "cat > /dev/null"' < "$work/data" ||
    { echo "the session channel into cat on port $port (Dravik $ours_port, OpenSSH $openssh_port) failed" >&2; return 1; }
  end=$(now)
  echo "$(calc "$end - $start") $(calc "($(server_cpu "$pid") - $cpu) * 1073741824 / $bytes")"
}
out_of_cat() {
  local port=$1 pid=$2 start end count cpu
  cpu=$(server_cpu "$pid")
  start=$(now)
  count=$(timeout 600 "${key_client[@]}" -p "$port" 127.0.0.1 "cat $work/data" < /dev/null | wc -c)
  end=$(now)
  [ "$count" = "$bytes" ] ||
    { echo "cat of the file on port $port (Dravik $ours_port, OpenSSH $openssh_port) gave $count bytes, not $bytes" >&2; return 1; }
  echo "$(calc "$end - $start") $(calc "($(server_cpu "$pid") - $cpu) * 1073741824 / $bytes")"
}

one_by_one() { connect_many "$1" "$2" 1; }
sixteen_at_a_time() { connect_many "$1" "$2" 16; }

# compare TITLE KIND MEASURE [CPU_TITLE]: MEASURE (port, pid) on each server in turns, the medians and the median
# ratio; KIND "time" for seconds (OpenSSH's over Dravik's), "size" for memory (Dravik's over OpenSSH's). A measure
# that prints a second figure, the server's CPU (milliseconds per connection unless CPU_TITLE names it), gets a line
# of those too (ratio: OpenSSH's over Dravik's).
compare() {
  local title=$1 kind=$2 measure=$3 cpu_title=${4:-server CPU per connection (ms)}
  local ours=() theirs=() ratios=() ours_cpu=() theirs_cpu=() cpu_ratios=() ours_own=()
  local result value cpu own
  for _ in $(seq "$repeat"); do
    result=$($measure "$ours_port" "$ours_pid")
    read -r value cpu own <<< "$result"
    ours+=("$value")
    ours_cpu+=("${cpu:-}")
    [ -z "${own:-}" ] || ours_own+=("$own")
    result=$($measure "$openssh_port" "$sshd_pid")
    read -r value cpu <<< "$result"
    theirs+=("$value")
    theirs_cpu+=("${cpu:-}")
    if [ "$kind" = time ]; then
      ratios+=("$(calc "${theirs[-1]} / ${ours[-1]}")")
    else
      ratios+=("$(calc "${ours[-1]} / ${theirs[-1]}")")
    fi
    [ -z "$cpu" ] || cpu_ratios+=("$(calc "${theirs_cpu[-1]} / ${ours_cpu[-1]}")")
  done
  printf '  %-44s Dravik %10.3f   OpenSSH %10.3f   ratio %6.2f\n' "$title" "$(median "${ours[@]}")" \
    "$(median "${theirs[@]}")" "$(median "${ratios[@]}")"
  [ "${#cpu_ratios[@]}" = 0 ] ||
    printf '  %-44s Dravik %10.2f   OpenSSH %10.2f   ratio %6.2f\n' "  $cpu_title" \
      "$(median "${ours_cpu[@]}")" "$(median "${theirs_cpu[@]}")" "$(median "${cpu_ratios[@]}")"
  [ "${#ours_own[@]}" = 0 ] ||
    printf '  %-44s Dravik %10.2f\n' "    of which its own threads (ms)" "$(median "${ours_own[@]}")"
}

# Dravik's memory over many connections made and closed, first on the fresh server: its proportional set size
# after the first 200 and after all of them, and the growth per connection in between.
# Beside it the server's anonymous memory (its heap and stacks): the proportional set size also moves with the
# file pages that other processes mapping the same files share and that the system reads in or drops.
anonymous() { awk '/^Anonymous:/ { print $2 }' "/proc/$1/smaps_rollup"; }
if ran churn && [ "$churn" -gt 200 ]; then
  connections_to "$ours_port" 200 1
  sleep 2
  first=$(pss_tree "$ours_pid")
  first_anonymous=$(anonymous "$ours_pid")
  connections_to "$ours_port" $((churn - 200)) 1
  sleep 2
  last=$(pss_tree "$ours_pid")
  last_anonymous=$(anonymous "$ours_pid")
  printf 'Dravik over %d connections one by one: %d KiB after the first 200, %d KiB after all (%.2f KiB per further connection)\n' \
    "$churn" "$first" "$last" "$(calc "($last - $first) / ($churn - 200)")"
  printf '  anonymous: %d KiB after the first 200, %d KiB after all (%.2f KiB per further connection)\n' \
    "$first_anonymous" "$last_anonymous" "$(calc "($last_anonymous - $first_anonymous) / ($churn - 200)")"
fi

echo "Dravik against OpenSSH, median of $repeat (ratio > 1: Dravik is better, except memory: Dravik / OpenSSH):"
echo "  (load average at the start: $(cut -d' ' -f1-3 /proc/loadavg))"
per_gib="server CPU per GiB (s)"
! ran one-by-one || compare "$connections connections one by one (s)" time one_by_one
! ran sixteen || compare "$connections connections 16 at a time (s)" time sixteen_at_a_time
! ran idle || compare "KiB per idle session running sleep ($idle)" size idle_growth
! ran forward || compare "$((bytes / 1048576)) MiB through a forward (s)" time forward
! ran into-cat || compare "$((bytes / 1048576)) MiB into ssh host 'cat > /dev/null' (s)" time into_cat "$per_gib"
! ran out-of-cat || compare "$((bytes / 1048576)) MiB out of ssh host cat file (s)" time out_of_cat "$per_gib"
if ran into-cat-default-window; then
  setting "Session Channel Window Size=131072"
  sleep 4
  compare "$((bytes / 1048576)) MiB into cat, Dravik's window 128 KiB (s)" time into_cat "$per_gib"
  into_cat_cipher=(-c chacha20-poly1305@openssh.com)
  compare "  the same with chacha20-poly1305 (s)" time into_cat "$per_gib"
  into_cat_cipher=()
fi
echo "  (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"

# Brute force: wrong passwords from four addresses until each is denied, a good logon from a fifth meanwhile.
brute_force() {
  password_client=("${client[@]}" -o BatchMode=no -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1)
  attack() {
    local source=$1 attempt output
    for attempt in $(seq 200); do
      # A refused password is "Permission denied"; a denied address hears nothing of the kind.
      output=$(SSH_ASKPASS=$work/askpass-wrong SSH_ASKPASS_REQUIRE=force DISPLAY=:0 timeout 30 \
        "${password_client[@]}" -b "$source" -p "$ours_port" -W "127.0.0.1:$line_port" 127.0.0.1 < /dev/null 2>&1 ||
        true)
      if ! grep -q -i "permission denied" <<< "$output"; then
        echo "$attempt"
        return
      fi
    done
    echo "never denied"
  }
  for source in 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5; do
    attack "$source" > "$work/attack.$source" &
    clients+=($!)
  done
  sleep 2
  start=$(now)
  SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0 timeout 60 "${password_client[@]}" -b 127.0.0.6 \
    -p "$ours_port" -W "127.0.0.1:$line_port" 127.0.0.1 < /dev/null > "$work/good.out" 2>&1 || true
  good=$(calc "$(now) - $start")
  wait "${clients[@]}" 2>/dev/null || true
  clients=()
  echo "Brute force on Dravik (deny after 20 failures): attempts until each address was refused:" \
    "$(cat "$work"/attack.127.0.0.* | tr '\n' ' ')"
  printf '  a good password logon meanwhile: %.3f s (%s)\n' "$good" "$(grep -q '^x$' "$work/good.out" && echo served ||
    echo "not served")"
}

# 100 concurrent logons of one account with the per-user limit 10.
user_limit() {
  setting "Maximum Connections Per User=10"
  sleep 4
  rm -f "$work"/logged-on.*
  start=$(now)
  for i in $(seq 100); do
    "${key_client[@]}" -N -o PermitLocalCommand=yes -o LocalCommand="touch $work/logged-on.$i" -p "$ours_port" \
      127.0.0.1 > "$work/limit.$i" 2>&1 &
    clients+=($!)
  done
  for _ in $(seq 600); do
    alive=0
    for pid in "${clients[@]}"; do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
    [ "$alive" -le 10 ] && break
    sleep 0.1
  done
  answered=$(calc "$(now) - $start")
  refused=$(grep -l -i "connection limit" "$work"/limit.* | wc -l)
  echo "100 concurrent logons of one account, limit 10: $alive still connected, $refused told of the limit," \
    "every client answered after $(printf %.3f "$answered") s"
}

! ran brute-force || brute_force
! ran user-limit || user_limit
