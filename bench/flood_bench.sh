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
# lines the server logged about the limit, and the connections it ended to make room by source and stage. Two more
# rows: the logons under 600 connections from an address each that try "none" and sit silent, and OpenSSH's client
# held at the host-key question for 2, 5 and 10 seconds under waves of key exchanges (see their functions).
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

# What the two rows below run beside their floods, sampling the server's descriptors every 50 ms meanwhile:
#   logons COUNT           paramiko password logons from 127.0.0.1 one after another, each running "echo": those
#                          that ran it, their median and slowest seconds (connection to output)
#   host-key PAUSE...      OpenSSH's client from 127.0.0.1 at its question whether to trust the host key for PAUSE
#                          seconds, then logging on with the password; its askpass makes "$work/host-key-I" at the
#                          question, and "$work/logged-on-I" is made after it: whether each logged on, and how soon
cat > "$work/people.py" <<'PEOPLE'
import os, socket, statistics, subprocess, sys, threading, time, paramiko
port, pid, user, password, work, mode = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5],
                                         sys.argv[6])
stop, most = threading.Event(), [0]
def sample():
    while not stop.is_set():
        most[0] = max(most[0], len(os.listdir("/proc/%d/fd" % pid)))
        time.sleep(0.05)
sampler = threading.Thread(target=sample)
sampler.start()
figures = []
if mode == "logons":
    count, times = int(sys.argv[7]), []
    for i in range(count):
        start = time.monotonic()
        try:
            t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), 60, ("127.0.0.1", 0)))
            t.start_client(timeout=60)
            t.auth_password(user, password)
            c = t.open_session(timeout=30)
            c.exec_command("echo run%d" % i)
            if c.makefile().read().decode().strip() == "run%d" % i:
                times.append(time.monotonic() - start)
            t.close()
        except Exception as e:
            print("logon", i, type(e).__name__, e, file=sys.stderr)
    figures.append("%d of %d logons ran their command, median %.2f s, slowest %.2f s"
                   % (len(times), count, statistics.median(times) if times else 0, max(times) if times else 0))
else:
    for i, pause in enumerate(sys.argv[7:]):
        askpass = "%s/askpass-%d.sh" % (work, i)
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\ncase \"$1\" in\n*'continue connecting'*) touch %s/host-key-%d; sleep %s; echo yes;;\n"
                    "*) echo '%s';;\nesac\n" % (work, i, pause, password))
        os.chmod(askpass, 0o755)
        start = time.monotonic()
        run = subprocess.run(["setsid", "ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null",
                              "-o", "StrictHostKeyChecking=ask", "-o", "ConnectTimeout=30",
                              "-o", "PreferredAuthentications=password", "-p", str(port), user + "@127.0.0.1",
                              "echo typed"], capture_output=True, text=True,
                             env=dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0"))
        took = time.monotonic() - start
        # The flood's steps go on whatever became of the client.
        for name in ("host-key-%d" % i, "logged-on-%d" % i):
            open("%s/%s" % (work, name), "a").close()
        figures.append("%s s at the question: %s after %.1f s"
                       % (pause, "logged on" if "typed" in run.stdout else "refused", took))
stop.set()
sampler.join()
print("; ".join(figures) + "; the server held %d descriptors at most" % most[0], flush=True)
PEOPLE

# 600 connections, one from each of 600 addresses, that exchange keys for real (paramiko), try "none" and sit
# silent, and one more made before them that tries "none" every 10 seconds (tests/interop/service_flood.py): the
# logons start once all that sit have been silent past the 30 seconds a person may take at a prompt, 31 seconds
# after the last sat down.
silent_after_none_row() {
  local began flood figures
  began=$(now)
  /usr/bin/python3 tests/interop/service_flood.py sit "$ours_port" 0 600 "$work/none-ready" "$work/none-go" \
    "$account" > "$work/none.out" 2>&1 &
  flood=$!
  pids+=("$flood")
  while [ ! -e "$work/none-ready" ] && kill -0 "$flood" 2>/dev/null; do sleep 0.2; done
  sleep 31
  figures=$(/usr/bin/python3 "$work/people.py" "$ours_port" "$ours_pid" "$account" "$password" "$work" logons \
    "$logons")
  touch "$work/none-go"
  wait "$flood" || true
  echo "600 silent after \"none\", logons from $(calc "int($(now) - $began)") s after the flood began: $figures;" \
    "the flood: $(tr '\n' ' ' < "$work/none.out")"
}

# Key exchanges sent as fixed bytes (tests/interop/connection_flood.py), 600 from an address each and then 100 a
# second from new addresses, made while OpenSSH's client from 127.0.0.1 is at the host-key question for 2, 5 and 10
# seconds, a wave for each.
host_key_wave_row() {
  local steps=() i flood figures
  for i in 0 1 2; do
    steps+=("await:$work/host-key-$i" "kex:127.$((40 + i)).0.1+600:600"
            "wave:127.$((50 + i)).0.1:100:$work/logged-on-$i")
  done
  /usr/bin/python3 tests/interop/connection_flood.py "$ours_port" "${steps[@]}" > "$work/wave.out" 2>&1 &
  flood=$!
  pids+=("$flood")
  figures=$(/usr/bin/python3 "$work/people.py" "$ours_port" "$ours_pid" "$account" "$password" "$work" host-key \
    2 5 10)
  wait "$flood" || true
  echo "host-key question during waves of key exchanges: $figures; the flood: $(tail -1 "$work/wave.out")"
}

silent_after_none_row
sleep 2
host_key_wave_row
sleep 2

grep -E "connections have not logged on|In the last minute|Error accepting|Too many" "$work/ours.log" | cut -c1-300 || true
# The many addresses of a flood are told as one (127.0.1.x, 127.N.x.y).
echo "Connections ended to make room, by source and stage:"
grep -o "make room for a new connection: .*" "$work/ours.log" |
  sed -E 's/127\.0\.1\.[0-9]+/127.0.1.x/; s/127\.([1-9][0-9]*)\.[0-9]+\.[0-9]+/127.\1.x.y/' |
  sed -E 's/ had [0-9]+ of / had N of /' | sort | uniq -c | sort -rn | cut -c1-250 || true
