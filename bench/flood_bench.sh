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
# lines the server logged about the limit, and the connections it ended to make room by source and stage. More
# rows: the logons under 600 connections from an address each that try "none" and sit silent, OpenSSH's client held
# at the host-key question for 2, 5 and 10 seconds under waves of key exchanges, wrong answers at
# keyboard-interactive's RADIUS prompt and at its system password from many addresses, and refusals beside an unread
# console (see their functions). The rows' programs share their timed logons, figures and samplers of the server's
# /proc from bench/flood_clients.py.
# Needs root (the account); run after building Dravik, DravikPort, DravikPlugins and BenchSetting.
#
#     bash bench/flood_bench.sh [BUILD_DIR]        (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/openssh_server.sh
# The programs below, written to the scratch folder, import bench/flood_clients.py.
export PYTHONPATH=$PWD/bench${PYTHONPATH:+:$PYTHONPATH}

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
import os, resource, socket, subprocess, sys, threading, time, collections, paramiko
from flood_clients import Sampler, authenticate, command, connect, descriptors, ran_figures, timed_logons
port, pid, mode, count, user, password = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
                                          sys.argv[5], sys.argv[6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
def slow_client(source, at_prompt, result):
    try:
        t = connect(port, source)
        t.start_client(timeout=60)
        if at_prompt:
            # Asks for the user-authentication service and learns the methods, as a client does before its prompt.
            try:
                t.auth_none(user)
            except paramiko.BadAuthenticationType:
                pass
        time.sleep(10)
        authenticate(t, user, password)
        result[0] = "yes" if command(t, "slow") else "no"
        t.close()
    except Exception as e:
        result[0] = type(e).__name__
def logons(label, slow_source, at_prompt, flood_text):
    """The logons and the slow client while a flood runs; one line of figures."""
    slow = ["no"]
    with Sampler(descriptors, pid) as server:
        slow_thread = threading.Thread(target=slow_client, args=(slow_source, at_prompt, slow))
        slow_thread.start()
        times = timed_logons(port, user, password, count)
        slow_thread.join()
    print("%s: %s; slow client logged on: %s; %s; the server held %d descriptors at most"
          % (label, ran_figures(times, count), slow[0], flood_text(), server.most), flush=True)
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
    stop, held, made = threading.Event(), collections.deque(), [0]
    def hold_one():
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        held.append(s)
        if len(held) > 1100:
            held.popleft().close()
    def flood():
        period, next = 1.0 / rate, time.monotonic()
        while not stop.is_set():
            next += period
            time.sleep(max(0, next - time.monotonic()))
            hold_one()
            made[0] += 1
    for _ in range(1100):
        hold_one()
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
import os, subprocess, sys, time
from flood_clients import Sampler, descriptors, ran_figures, timed_logons
port, pid, user, password, work, mode = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5],
                                         sys.argv[6])
figures = []
with Sampler(descriptors, pid) as server:
    if mode == "logons":
        count = int(sys.argv[7])
        figures.append(ran_figures(timed_logons(port, user, password, count), count))
    else:
        for i, pause in enumerate(sys.argv[7:]):
            askpass = "%s/askpass-%d.sh" % (work, i)
            with open(askpass, "w") as f:
                f.write("#!/bin/sh\ncase \"$1\" in\n"
                        "*'continue connecting'*) touch %s/host-key-%d; sleep %s; echo yes;;\n"
                        "*) echo '%s';;\nesac\n" % (work, i, pause, password))
            os.chmod(askpass, 0o755)
            start = time.monotonic()
            run = subprocess.run(["setsid", "ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "StrictHostKeyChecking=ask", "-o", "ConnectTimeout=30",
                                  "-o", "PreferredAuthentications=password", "-p", str(port), user + "@127.0.0.1",
                                  "echo typed"], capture_output=True, text=True,
                                 env=dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force",
                                          DISPLAY=":0"))
            took = time.monotonic() - start
            # The flood's steps go on whatever became of the client.
            for name in ("host-key-%d" % i, "logged-on-%d" % i):
                open("%s/%s" % (work, name), "a").close()
            figures.append("%s s at the question: %s after %.1f s"
                           % (pause, "logged on" if "typed" in run.stdout else "refused", took))
print("; ".join(figures) + "; the server held %d descriptors at most" % server.most, flush=True)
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

# RADIUS under wrong answers: the server's settings turned to keyboard-interactive through RADIUS alone (order 2)
# against tests/interop/radius_scripted_server.py answering each request a second after it came, then 320
# connections from 64 addresses answering the RADIUS prompt wrongly, each again once refused (service_flood.py
# guess), while BENCH_FLOOD_LOGONS RADIUS logons from 127.0.0.1 each run "echo". Prints the logons that ran
# their command, their median and slowest seconds, the wrong answers answered, the requests refused for want of an
# Identifier and the source ports the RADIUS server saw; the allowed methods are put back afterwards.
radius_flood_row() {
  local radius_port radius_password=Bench-Radius-Pass-9 flood
  radius_port=$(free_port)
  /usr/bin/python3 tests/interop/radius_scripted_server.py "$radius_port" Bench-Radius-Secret-5 \
    "slow:$radius_password" "$work/radius.log" > /dev/null 2>&1 &
  pids+=($!)
  DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/bench/BenchSetting" "Authentications Allowed[]=keyboard-interactive" \
    "Radius Authentication Order=2" "Radius Server Address=127.0.0.1" "Radius Server Port=$radius_port" \
    "Radius NAS Address=127.0.0.1" "Radius Timeout=1" "Radius Retries=2" "Radius Shared Secret*=Bench-Radius-Secret-5"
  # The running server takes the change about two seconds later.
  sleep 3
  /usr/bin/python3 tests/interop/service_flood.py guess "$ours_port" 3000 64 320 "$account" 1 \
    "$work/radius-ready" "$work/radius-go" keyboard-interactive > "$work/radius-flood.out" 2>&1 &
  flood=$!
  clients+=("$flood")
  while [ ! -e "$work/radius-ready" ] && kill -0 "$flood" 2> /dev/null; do sleep 0.2; done
  /usr/bin/python3 - "$ours_port" "$account" "$radius_password" "$logons" <<'EOF'
import sys
from flood_clients import ran_figures, timed_logons
port, user, password, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
times = timed_logons(port, user, password, count, interactive=True)
print("RADIUS answering after 1 s, 320 wrong answers from 64 addresses: "
      + ran_figures(times, count, "RADIUS logons"), end="", flush=True)
EOF
  touch "$work/radius-go"
  wait "$flood" || true
  echo "; wrong answers $(grep -o 'answered [0-9]* refused [0-9]*' "$work/radius-flood.out" || echo "not counted");" \
    "$(grep -c "no free request identifier" "$work/ours.log" || true) refused for want of an Identifier;" \
    "the RADIUS server saw $(grep -o 'from [0-9]*$' "$work/radius.log" | sort -u | wc -l) source ports"
  DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/bench/BenchSetting" \
    "Authentications Allowed[]=password,publickey,gssapi-with-mic,gssapi-keyex"
  sleep 3
}
radius_flood_row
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
import os, subprocess, sys, time
from flood_clients import Sampler, ran_figures, threads_in_nanosleep, timed_logon
port, pid, user, password, seconds, work, flood_script = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                                           sys.argv[4], float(sys.argv[5]), sys.argv[6], sys.argv[7])
ready, go = work + "/kbd-ready", work + "/kbd-go"
flood = subprocess.Popen([sys.executable, flood_script, "guess", str(port), "1000", "64", "256", user, "0", ready, go,
                          "keyboard-interactive"], stdout=subprocess.PIPE, text=True)
while not os.path.exists(ready) and flood.poll() is None:
    time.sleep(0.1)
start, times, count = time.monotonic(), [], 5
with Sampler(threads_in_nanosleep, pid) as server:
    for i in range(count):
        time.sleep(max(0, start + i * seconds / count - time.monotonic()))
        took = timed_logon(port, user, password, i)
        if took is not None:
            times.append(took)
    time.sleep(max(0, start + seconds - time.monotonic()))
open(go, "w").close()
figures = flood.communicate()[0].strip()
print("keyboard-interactive's system password answered wrongly from 64 addresses x 4 connections for %.0f s: "
      "%s; at most %d server threads asleep in nanosleep; the flood's wrong answers: %s"
      % (seconds, ran_figures(times, count, "password logons"), server.most, figures), flush=True)
KBD
  /usr/bin/python3 "$work/kbd_flood.py" "$ours_port" "$ours_pid" "$account" "$password" "$seconds" "$work" \
    "$PWD/tests/interop/service_flood.py"
  sleep 2
}
kbd_password_flood_row

grep -E "connections have not logged on|In the last minute|Error accepting|Too many" "$work/ours.log" | cut -c1-300 || true
# The many addresses of a flood are told as one (127.0.1.x, 127.N.x.y).
echo "Connections ended to make room, by source and stage:"
grep -o "make room for a new connection: .*" "$work/ours.log" |
  sed -E 's/127\.0\.1\.[0-9]+/127.0.1.x/; s/127\.([1-9][0-9]*)\.[0-9]+\.[0-9]+/127.\1.x.y/' |
  sed -E 's/ had [0-9]+ of / had N of /' | sort | uniq -c | sort -rn | cut -c1-250 || true

# Connections refused once each beside a console nobody reads: a second Dravik of its own, under the same limit of
# descriptors, whose console's pipe is read by a reader held until the flood has ended, as by a terminal that hangs.
# BENCH_REFUSALS (40,000) connections each exchange keys, ask for "none" under a name of 200 characters and are
# refused (tests/interop/refusal_flood.py, 8 processes), while paramiko logs on with the password every half second,
# and five times more once the flood has ended. Prints how fast the flood came, the logons' median and slowest
# seconds, how many of them the console showed once read (every one, its first refusals filling its rooms), how many
# of the flood's refusals it kept, what its notices said was dropped, and the most memory the server held.
unread_console_flood() {
  local folder=$work/unread pid
  mkdir -p "$folder"
  cat > "$folder/reader.py" <<'EOF'
import os, sys, time
while True:
    while os.path.exists(sys.argv[1]):
        time.sleep(0.05)
    chunk = os.read(0, 65536)
    if not chunk:
        break
    os.write(1, chunk)
EOF
  touch "$folder/hold"
  mkfifo "$folder/output"
  /usr/bin/python3 "$folder/reader.py" "$folder/hold" < "$folder/output" > "$folder/console.log" &
  pids+=($!)
  # The server of start_dravik in a shell of its own, whose console output is the reader's pipe; the shell holds
  # the server's console input open while it waits for it.
  (
    work=$folder
    port=$(free_port)
    echo "$port" > "$work/port"
    DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/Dravik/Server/DravikPort" "$port"
    ln -s output "$work/ours.log"
    start_dravik "$build"
    echo "$ours_pid" > "$work/pid"
    wait
  ) &
  pids+=($!)
  until [ -s "$folder/pid" ]; do
    kill -0 "${pids[-1]}" 2> /dev/null || { echo "the server beside an unread console did not start" >&2; return 1; }
    sleep 0.1
  done
  pid=$(cat "$folder/pid")
  pids+=("$pid")
  # A busy machine may take many seconds to make the new server's host key.
  local tries=0
  until cat "$folder"/server/Log/*.log 2>/dev/null | grep -q "has started"; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { echo "the server beside an unread console did not start" >&2; return 1; }
    sleep 0.2
  done
  prlimit --nofile=1024:1024 --pid "$pid"
  cat > "$folder/beside.py" <<'EOF'
import glob, os, re, subprocess, sys, time
from flood_clients import median_slowest, timed_logon
port, pid, count, user, password, flood_script, folder = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3],
                                                         sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7])
def log_text():
    return "".join(open(name, errors="replace").read() for name in glob.glob(folder + "/server/Log/*.log"))
def peak_memory():
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) // 1024
start = time.monotonic()
flood = subprocess.Popen([sys.executable, flood_script, str(port), count, "8", "flood", "200"],
                         stdout=subprocess.PIPE, text=True)
times, failed = [], 0
def logon():
    global failed
    took = timed_logon(port, user, password, len(times) + failed, echo=False, timeout=120)
    if took is None:
        failed += 1
    else:
        times.append(took)
while flood.poll() is None:
    logon()
    time.sleep(0.5)
flood_seconds = time.monotonic() - start
for _ in range(5):
    logon()
flood_figures = flood.stdout.read().strip()
accepted = user + " accepted"
deadline = time.time() + 120
while log_text().count(accepted) < len(times) and time.time() < deadline:
    time.sleep(0.2)
memory = peak_memory()
os.remove(folder + "/hold")
notice = re.compile(r"([0-9]+) log lines were dropped while the log was behind(, ([0-9]+) of them)?")
def caught_up(text):
    return notice.search(text) or text.count(accepted) >= len(times)
deadline = time.time() + 120
while not caught_up(open(folder + "/console.log", errors="replace").read()) and time.time() < deadline:
    time.sleep(0.2)
time.sleep(1)
console = open(folder + "/console.log", errors="replace").read()
dropped = sum(int(m.group(1)) for m in notice.finditer(console))
kept_dropped = sum(int(m.group(3) or 0) for m in notice.finditer(console))
refused, refusals_failed = int(flood_figures.split()[1]), int(flood_figures.split()[3])
print("%s connections refused once each beside an unread console: made in %.1f s (%.0f a second, %d failed); %d logons "
      "meanwhile and after, %d failed, %s; %d of them on the console once read; it kept %d of the %d refusals, and its "
      "notices said %d lines were dropped, %d of them of the kinds kept first; the server held %d MiB at most"
      % (count, flood_seconds, refused / flood_seconds, refusals_failed, len(times), failed, median_slowest(times),
         console.count(accepted), console.count("xxxxx rejected"), refused, dropped, kept_dropped, memory), flush=True)
EOF
  /usr/bin/python3 "$folder/beside.py" "$(cat "$folder/port")" "$pid" "${BENCH_REFUSALS:-40000}" "$account" \
    "$password" "$PWD/tests/interop/refusal_flood.py" "$folder"
  kill "$pid" 2>/dev/null || true
}
unread_console_flood
