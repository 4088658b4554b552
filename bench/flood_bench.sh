#!/usr/bin/env bash
# Logons under a flood of connections that send nothing: Dravik under a hard limit of 1,024 descriptors, 1,100 silent
# connections held, then new ones at BENCH_FLOOD_RATES a second (default "50 400") for as long as the logons take.
# At each rate, one after another, BENCH_FLOOD_LOGONS (20) paramiko password logons each run "echo" and read its
# output, while one client waits 10 seconds between its key exchange and its password. Prints for each rate: the
# logons that ran their command, their median and slowest seconds (connection to output), whether the slow client
# got through, the silent connections made, and the most descriptors the server held (sampled every 50 ms); then
# the lines the server logged about the limit.
# Needs root (the account); run after building Dravik and DravikPort.
#
#     bash bench/flood_bench.sh [BUILD_DIR]        (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/openssh_server.sh

build=${1:-build}
rates=${BENCH_FLOOD_RATES:-50 400}
logons=${BENCH_FLOOD_LOGONS:-20}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/DravikPort"; do
  [ -x "$program" ] || { echo "build $program first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/flood-bench-XXXXXX)
chmod 755 "$work"
password=Bench-Orchard-$RANDOM-71
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

make_account "dvf$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')" "$password"
ours_port=$(free_port)
DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/Dravik/Server/DravikPort" "$ours_port"
start_dravik "$build"

cat > "$work/flood.py" <<'EOF'
import os, resource, socket, statistics, sys, threading, time, collections, paramiko
port, pid, rate, count, user, password = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                                          sys.argv[5], sys.argv[6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held, made, stop, most = collections.deque(), [0], threading.Event(), [0]
def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    held.append(s)
    if len(held) > 1100:
        held.popleft().close()
def flood():
    period, next = 1.0 / rate, time.monotonic()
    while not stop.is_set():
        next += period
        time.sleep(max(0, next - time.monotonic()))
        connect()
        made[0] += 1
def sample():
    while not stop.is_set():
        most[0] = max(most[0], len(os.listdir("/proc/%d/fd" % pid)))
        time.sleep(0.05)
def command(t, text):
    c = t.open_session(timeout=30)
    c.exec_command("echo " + text)
    return c.makefile().read().decode().strip() == text
slow = ["no"]
def slow_client():
    t = paramiko.Transport(("127.0.0.1", port))
    try:
        t.start_client(timeout=60)
        time.sleep(10)
        t.auth_password(user, password)
        slow[0] = "yes" if command(t, "slow") else "no"
    except Exception as e:
        slow[0] = type(e).__name__
    t.close()
for _ in range(1100):
    connect()
threads = [threading.Thread(target=f) for f in (flood, sample, slow_client)]
for thread in threads: thread.start()
times, ran = [], 0
for i in range(count):
    start = time.monotonic()
    t = paramiko.Transport(("127.0.0.1", port))
    try:
        t.start_client(timeout=60)
        t.auth_password(user, password)
        if command(t, "run%d" % i):
            ran += 1
            times.append(time.monotonic() - start)
    except Exception as e:
        print("logon", i, type(e).__name__, e, file=sys.stderr)
    t.close()
threads[2].join()
stop.set()
for thread in threads[:2]: thread.join()
print("%d/s: %d of %d logons ran their command, median %.2f s, slowest %.2f s; slow client logged on: %s; "
      "%d silent connections made; the server held %d descriptors at most"
      % (rate, ran, count, statistics.median(times) if times else 0, max(times) if times else 0, slow[0], made[0],
         most[0]))
for s in held: s.close()
EOF

# The server's limit is lowered once it runs: it reads the limit in force for each connection it admits.
for _ in $(seq 100); do grep -q "has started" "$work/ours.log" && break; sleep 0.2; done
prlimit --nofile=1024:1024 --pid "$ours_pid"
for rate in $rates; do
  /usr/bin/python3 "$work/flood.py" "$ours_port" "$ours_pid" "$rate" "$logons" "$account" "$password"
  # The silent connections of this rate leave before the next.
  sleep 2
done
grep -E "connections have not logged on|In the last minute|Error accepting|Too many" "$work/ours.log" | cut -c1-300 || true
