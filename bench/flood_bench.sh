#!/usr/bin/env bash
# Logons under floods of connections that cost their maker nothing, against Dravik under a hard limit of 1,024
# descriptors. First connections that send nothing: 1,100 held, then new ones at BENCH_FLOOD_RATES a second (default
# "50 400") for as long as the logons take. Then key exchanges sent as fixed bytes (tests/interop/connection_flood.py:
# a KEXINIT, a fixed ECDH point and NEWKEYS, nothing computed), each made again as the server ends it: 1,000 from
# one address, then 8 more from each of 128 addresses. Under each flood, one after another, BENCH_FLOOD_LOGONS (20)
# paramiko password logons from 127.0.0.1 each run "echo" and read its output, while one client waits 10 seconds:
# under the silent flood between its key exchange and its password, from 127.0.0.3 (on the flood's own address it
# would be the first to go after 5 seconds), under the key exchanges at the password prompt, from 127.0.0.1. Prints
# for each flood: the logons that ran their command, their median and slowest seconds (connection to output),
# whether the slow client got through, and the most descriptors the server held (sampled every 50 ms); then the
# lines the server logged about the limit, and the connections it ended to make room by source and stage.
# Then wrong answers at keyboard-interactive's system password from many addresses (see kbd_password_flood_row).
# Needs root (the account); run after building Dravik, DravikPort, DravikPlugins and BenchSetting.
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
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/DravikPort" "$build/bench/BenchSetting"; do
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
import os, resource, socket, statistics, subprocess, sys, threading, time, collections, paramiko
port, pid, mode, count, user, password = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
                                          sys.argv[5], sys.argv[6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
stop, most = threading.Event(), [0]
def sample():
    while not stop.is_set():
        most[0] = max(most[0], len(os.listdir("/proc/%d/fd" % pid)))
        time.sleep(0.05)
def transport(source):
    return paramiko.Transport(socket.create_connection(("127.0.0.1", port), 60, (source, 0)))
def command(t, text):
    c = t.open_session(timeout=30)
    c.exec_command("echo " + text)
    return c.makefile().read().decode().strip() == text
def slow_client(source, at_prompt, result):
    try:
        t = transport(source)
        t.start_client(timeout=60)
        if at_prompt:
            # Asks for the user-authentication service and learns the methods, as a client does before its prompt.
            try:
                t.auth_none(user)
            except paramiko.BadAuthenticationType:
                pass
        time.sleep(10)
        t.auth_password(user, password)
        result[0] = "yes" if command(t, "slow") else "no"
        t.close()
    except Exception as e:
        result[0] = type(e).__name__
def logons(label, slow_source, at_prompt, flood_text):
    """The logons and the slow client while a flood runs; one line of figures."""
    most[0] = 0
    slow = ["no"]
    threads = [threading.Thread(target=sample),
               threading.Thread(target=slow_client, args=(slow_source, at_prompt, slow))]
    for thread in threads: thread.start()
    times, ran = [], 0
    for i in range(count):
        start = time.monotonic()
        try:
            t = transport("127.0.0.1")
            t.start_client(timeout=60)
            t.auth_password(user, password)
            if command(t, "run%d" % i):
                ran += 1
                times.append(time.monotonic() - start)
            t.close()
        except Exception as e:
            print("logon", i, type(e).__name__, e, file=sys.stderr)
    threads[1].join()
    stop.set()
    threads[0].join()
    stop.clear()
    print("%s: %d of %d logons ran their command, median %.2f s, slowest %.2f s; slow client logged on: %s; "
          "%s; the server held %d descriptors at most"
          % (label, ran, count, statistics.median(times) if times else 0, max(times) if times else 0, slow[0],
             flood_text(), most[0]), flush=True)
if mode == "kex":
    # The flood runs in a process of its own; each stage's logons start once its connections have had their answers.
    steps = ["%s/kex-%d" % (sys.argv[7], i) for i in range(4)]
    flood = subprocess.Popen([sys.executable, sys.argv[8], str(port), "kex:127.0.0.2:1000", "settle:100000",
                              "reconnect:200", "touch:" + steps[0], "await:" + steps[1], "kex:127.0.1.0+128:1024",
                              "settle:100000", "touch:" + steps[2], "await:" + steps[3], "report"],
                             stdout=subprocess.PIPE, text=True)
    for stage, label in ((0, "key exchanges from one address"), (2, "then from 128 addresses more")):
        while not os.path.exists(steps[stage]) and flood.poll() is None:
            time.sleep(0.1)
        logons(label, "127.0.0.1", True, lambda: "each made again when ended, at most 200 a second")
        open(steps[stage + 1], "w").close()
    report, totals = (flood.communicate()[0].split("\n") + ["", ""])[:2]
    print("  the key-exchange flood at its end: %d sources with connections open, %s"
          % (sum(not part.endswith("=0") for part in report.split()[1:]), totals))
else:
    rate = int(mode)
    held, made = collections.deque(), [0]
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
    for _ in range(1100):
        connect()
    flooding = threading.Thread(target=flood)
    flooding.start()
    logons("%d/s" % rate, "127.0.0.3", False, lambda: "%d silent connections made" % made[0])
    stop.set()
    flooding.join()
    for s in held: s.close()
EOF

# The server's limit is lowered once it runs: it reads the limit in force for each connection it admits.
for _ in $(seq 100); do grep -q "has started" "$work/ours.log" && break; sleep 0.2; done
prlimit --nofile=1024:1024 --pid "$ours_pid"
for flood in $rates kex; do
  /usr/bin/python3 "$work/flood.py" "$ours_port" "$ours_pid" "$flood" "$logons" "$account" "$password" "$work" \
    "$PWD/tests/interop/connection_flood.py"
  # The flood's connections leave before the next.
  sleep 2
done
# Keyboard-interactive asking the system password first (RADIUS order 0; the RADIUS server is never asked, as the
# password is refused first), beside "password": 64 addresses x 4 connections answer its prompt wrongly, each again
# as soon as it is answered (tests/interop/service_flood.py guess), for BENCH_FLOOD_KBD_SECONDS (60). Meanwhile a
# password logon from 127.0.0.1 every fifth of that time; prints how many ran their command, their median and
# slowest seconds, the most threads of the server seen asleep in nanosleep at once (sampled every 50 ms: a pause
# after a wrong password slept on a thread), and the flood's wrong answers refused with the quickest refusal.
kbd_password_flood_row() {
  local seconds=${BENCH_FLOOD_KBD_SECONDS:-60} reloads
  reloads=$(grep -c "configuration has been changed" "$work/ours.log" || true)
  DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/bench/BenchSetting" \
    "Authentications Allowed[]=password,keyboard-interactive" "Radius Server Address=127.0.0.1" \
    "Radius Server Port=$(free_port)" "Radius Authentication Order=0" "Radius NAS Address=127.0.0.1" \
    "Radius NAS Port=3" "Radius Shared Secret*=Bench-Radius-$RANDOM"
  for _ in $(seq 300); do
    [ "$(grep -c "configuration has been changed" "$work/ours.log" || true)" -gt "$reloads" ] && break
    sleep 0.2
  done
  cat > "$work/kbd_flood.py" <<'KBD'
import os, socket, statistics, subprocess, sys, threading, time, paramiko
port, pid, user, password, seconds, work, flood_script = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                                           sys.argv[4], float(sys.argv[5]), sys.argv[6], sys.argv[7])
ready, go = work + "/kbd-ready", work + "/kbd-go"
flood = subprocess.Popen([sys.executable, flood_script, "guess", str(port), "1000", "64", "256", user, "0", ready, go,
                          "keyboard-interactive"], stdout=subprocess.PIPE, text=True)
while not os.path.exists(ready) and flood.poll() is None:
    time.sleep(0.1)
stop, most = threading.Event(), [0]
# nanosleep and clock_nanosleep on x86-64, as /proc gives a blocked thread's call.
sleeping = {"35", "230"}
def sample():
    while not stop.is_set():
        asleep = 0
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/syscall" % (pid, task)) as f:
                    asleep += f.read().split(" ", 1)[0] in sleeping
            except OSError:
                pass
        most[0] = max(most[0], asleep)
        time.sleep(0.05)
sampler = threading.Thread(target=sample)
sampler.start()
start, times, count = time.monotonic(), [], 5
for i in range(count):
    time.sleep(max(0, start + i * seconds / count - time.monotonic()))
    began = time.monotonic()
    try:
        t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), 60, ("127.0.0.1", 0)))
        t.start_client(timeout=60)
        t.auth_password(user, password)
        c = t.open_session(timeout=30)
        c.exec_command("echo run%d" % i)
        if c.makefile().read().decode().strip() == "run%d" % i:
            times.append(time.monotonic() - began)
        t.close()
    except Exception as e:
        print("logon", i, type(e).__name__, e, file=sys.stderr)
time.sleep(max(0, start + seconds - time.monotonic()))
stop.set()
sampler.join()
open(go, "w").close()
figures = flood.communicate()[0].strip()
print("keyboard-interactive's system password answered wrongly from 64 addresses x 4 connections for %.0f s: "
      "%d of %d password logons ran their command, median %.2f s, slowest %.2f s; at most %d server threads asleep "
      "in nanosleep; the flood's wrong answers: %s"
      % (seconds, len(times), count, statistics.median(times) if times else 0, max(times) if times else 0, most[0],
         figures), flush=True)
KBD
  /usr/bin/python3 "$work/kbd_flood.py" "$ours_port" "$ours_pid" "$account" "$password" "$seconds" "$work" \
    "$PWD/tests/interop/service_flood.py"
  sleep 2
}
kbd_password_flood_row

grep -E "connections have not logged on|In the last minute|Error accepting|Too many" "$work/ours.log" | cut -c1-300 || true
echo "Connections ended to make room, by source and stage:"
grep -o "make room for a new connection: .*" "$work/ours.log" |
  sed -E 's/127\.0\.1\.[0-9]+/127.0.1.x/; s/ had [0-9]+ of / had N of /' | sort | uniq -c | sort -rn | cut -c1-250 || true
