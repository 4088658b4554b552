#!/usr/bin/env bash
# Terminal sessions: Dravik against the machine's OpenSSH server, both driven by the same OpenSSH client in a
# pseudo-terminal of its own (`ssh -tt host /bin/cat`) on loopback, with an ECDSA user key.
#  - echo: BENCH_KEYS (default 200) keys typed one at a time, 20 to 80 ms apart, and the time until each key's
#    echo reaches the client (median, 90th and 99th percentile, worst), for TERM "xterm", "xterm-256color" and
#    "dumb" (a type Dravik does not know, which runs the program on plain pipes), with the server's CPU per key
#    (all its processes, the session's and the program's included, from the first key to the last echo);
#  - idle: the CPU milliseconds per second of the server while a terminal session ("xterm") sits idle for
#    BENCH_IDLE_SECONDS (default 10): all processes of the server, the session's (Dravik's scraper, OpenSSH's
#    per-connection processes) and the program (`cat`) included;
#  - burst: `ssh -tt host /bin/sh -c "seq 1 BENCH_LINES; cat TEXT"` (default 2,000,000 lines, then BENCH_TEXT_MB,
#    default 20, MB of text whose lines are 0 to about 160 characters long, many of them wrapped) on "xterm" until
#    the client has the text's last line and has ended, with the server's CPU seconds (the scraper and the
#    program included) and the CPU seconds of the program itself (seq and cat, as the shell's `times` counts its
#    children), beside a session that runs `/bin/true`.
# The servers take turns over BENCH_REPEAT (default 3) runs; figures are medians of the runs.
# Needs root (a throwaway account, OpenSSH's server); run after building Dravik, the plug-ins (DravikPlugins),
# the scraper (Scraper) and BenchSetting.
#
#     bash bench/terminal_bench.sh [BUILD_DIR]        (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/openssh_server.sh

build=${1:-build}
repeat=${BENCH_REPEAT:-3}
keys=${BENCH_KEYS:-200}
idle_seconds=${BENCH_IDLE_SECONDS:-10}
lines=${BENCH_LINES:-2000000}
text_mb=${BENCH_TEXT_MB:-20}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/plugins/SessionHost.so" \
               "$build/Dravik/Server/Scraper" "$build/bench/BenchSetting" /usr/sbin/sshd; do
  [ -e "$program" ] || { echo "build or install $program first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/terminal-bench-XXXXXX)
chmod 755 "$work"
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

make_account "dvt$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')" "Bench-Lantern-$RANDOM-52"
user_key "$work/user_key"
# The burst's text (the same words in the same order on every run) and the folder where its program leaves its CPU.
python3 - "$work/burst.txt" "$text_mb" <<'EOF'
import random, sys
random.seed(68)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(1, 10))) for _ in range(5000)]
size, lines = int(float(sys.argv[2]) * 1024 * 1024), []
while size > 0:
    lines.append(' '.join(random.choice(words) for _ in range(random.choice([0, 3, 5, 8, 10, 12, 14, 16, 20, 25]))))
    size -= len(lines[-1]) + 1
lines.append('the last line of the text')
open(sys.argv[1], 'w').write('\n'.join(lines) + '\n')
EOF
chmod 644 "$work/burst.txt"
install -d -o "$account" "$work/times"

ours_port=$(free_port)
DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/bench/BenchSetting" "Port=$ours_port"
start_dravik "$build"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
start_openssh "$work" "$work/host_ed25519" "$work/authorized_keys"

client=(ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR
        -o ConnectTimeout=20 -o IdentitiesOnly=yes -o BatchMode=yes -i "$work/user_key" -l "$account")
for port in "$ours_port" "$openssh_port"; do
  for _ in $(seq 50); do
    timeout 10 "${client[@]}" -p "$port" 127.0.0.1 /bin/true < /dev/null 2> /dev/null && break
    sleep 0.2
  done
  timeout 10 "${client[@]}" -p "$port" 127.0.0.1 /bin/true < /dev/null ||
    { echo "the server on port $port does not serve:" >&2; tail -n 5 "$work/ours.log" "$work/sshd.log" >&2; exit 1; }
done

# The screen a terminal of 80 x 24 shows after the bytes on standard input, a row a line: python3 screen.py. A
# screen-drawing server sends only the cells that changed, so its last line need not stand whole in the bytes.
cat > "$work/screen.py" <<'EOF'
import re, sys
columns, rows = 80, 24
screen = [[' '] * columns for _ in range(rows)]
row = column = 0
text = sys.stdin.buffer.read().decode('utf-8', 'replace')
sequence = re.compile(r'\x1b(\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(\x07|\x1b\\)|[ -/]*[0-~])')


def scrolled(screen, row):
    return (screen[1:] + [[' '] * columns], rows - 1) if row == rows else (screen, row)


i = 0
while i < len(text):
    match = sequence.match(text, i)
    if match:
        i = match.end()
        body = match.group(1)
        if body.startswith('[') and body[-1] in 'Hf':
            numbers = [int(n) if n else 1 for n in body[1:-1].split(';')] + [1, 1]
            row, column = min(numbers[0], rows) - 1, min(numbers[1], columns) - 1
        elif body == '[2J':
            screen = [[' '] * columns for _ in range(rows)]
        elif body.startswith('[') and body[-1] == 'K':
            screen[row][column:] = [' '] * (columns - column)
        continue
    c = text[i]
    i += 1
    if c == '\r':
        column = 0
    elif c == '\n':
        screen, row = scrolled(screen, row + 1)
    elif c == '\b':
        column = max(column - 1, 0)
    elif c == '\t':
        column = min((column // 8 + 1) * 8, columns - 1)
    elif c >= ' ':
        if column == columns:
            screen, row = scrolled(screen, row + 1)
            column = 0
        screen[row][column] = c
        column += 1
for line in screen:
    print(''.join(line).rstrip())
EOF

# The client in a pseudo-terminal of 80 x 24: python3 terminal.py TERM MODE SSH-COMMAND... where MODE "echo"
# prints the echo times in milliseconds, one a line, and "idle" prints "ready" once cat answers and then keeps the
# session open until its standard input ends.
cat > "$work/terminal.py" <<'EOF'
import fcntl, os, pty, random, select, struct, sys, termios, time
term, mode, command = sys.argv[1], sys.argv[2], sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = term
    os.execvp(command[0], command)
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
seen = b""
def read(timeout):
    global seen
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        return b""
    try:
        data = os.read(fd, 65536)
    except OSError:
        raise SystemExit("the session ended: " + repr(seen[-200:]))
    seen += data
    return data
def wait_for(text, limit):
    deadline = time.monotonic() + limit
    while seen.count(text) < 2 and time.monotonic() < deadline:
        read(deadline - time.monotonic())
    if seen.count(text) < 2:
        raise SystemExit("no answer: " + repr(seen[-200:]))
def drain(seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        read(deadline - time.monotonic())
# cat answers the line once the session runs: its echo and its copy.
os.write(fd, b"session-ready\r")
wait_for(b"session-ready", 30)
drain(0.3)
if mode == "idle":
    print("ready", flush=True)
    sys.stdin.read()
    raise SystemExit(0)
# The CPU seconds so far of the server's processes, each thread's to the nanosecond.
def server_cpu(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            total += int(open("/proc/%d/task/%s/schedstat" % (pid, task)).read().split()[0])
            children = open("/proc/%d/task/%s/children" % (pid, task)).read().split()
        except OSError:
            continue
        total += sum(server_cpu(int(child)) for child in children)
    return total
# Letters that no terminal sequence the servers send ends with.
letters = b"abcdefgijknopqrstuvwxyz"
keys = int(os.environ.get("BENCH_KEYS", "200"))
server = int(os.environ["BENCH_SERVER_PID"])
cpu_before = server_cpu(server)
for i in range(keys):
    if i and i % 40 == 0:
        os.write(fd, b"\r")
        drain(0.2)
    key = letters[i % len(letters):i % len(letters) + 1]
    start = time.perf_counter()
    os.write(fd, key)
    while key not in read(2):
        if time.perf_counter() - start > 2:
            raise SystemExit("no echo of %r" % key)
    print("%.3f" % ((time.perf_counter() - start) * 1000), flush=True)
    time.sleep(random.uniform(0.02, 0.08))
with open(os.environ["BENCH_CPU_FILE"], "w") as cpu:
    print("%.4f" % ((server_cpu(server) - cpu_before) / 1e6 / keys), file=cpu)
EOF

# The percentiles of the numbers of a file, one a line: median, 90th, 99th, worst.
percentiles() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    split("50 90 99 100", p, " ")
    for (i = 1; i <= 4; i++) { k = int((NR * p[i] + 99) / 100); printf "%s%.2f", (i > 1 ? " " : ""), v[k < 1 ? 1 : k] }
    print "" }'
}
# CPU seconds so far of a process and all below it, every thread's to the nanosecond (/proc's schedstat: the
# clock ticks of stat are too coarse for an idle session): tree_cpu PID.
tree_cpu() {
  local child total
  total=$(cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{ ns += $1 } END { printf "%.9f", ns / 1e9 }')
  for child in $(pgrep -P "$1"); do
    total=$(awk -v a="$total" -v b="$(tree_cpu "$child")" 'BEGIN { printf "%.9f", a + b }')
  done
  echo "$total"
}
server_pid() { [ "$1" = "$ours_port" ] && echo "$ours_pid" || echo "$sshd_pid"; }

terms=(xterm xterm-256color dumb)
for run in $(seq "$repeat"); do
  for port in "$ours_port" "$openssh_port"; do
    name=$([ "$port" = "$ours_port" ] && echo ours || echo openssh)
    for term in "${terms[@]}"; do
      BENCH_KEYS=$keys BENCH_SERVER_PID=$(server_pid "$port") BENCH_CPU_FILE="$work/key-cpu-$name-$term-$run" \
        python3 "$work/terminal.py" "$term" echo "${client[@]}" -tt -p "$port" 127.0.0.1 /bin/cat \
        > "$work/echo-$name-$term-$run"
      percentiles "$work/echo-$name-$term-$run" > "$work/echo-$name-$term-$run.p"
    done

    # Idle: the session is open and cat has answered; the server's processes are measured while nobody types.
    mkfifo "$work/idle-in" "$work/idle-out"
    python3 "$work/terminal.py" xterm idle "${client[@]}" -tt -p "$port" 127.0.0.1 /bin/cat \
      < "$work/idle-in" > "$work/idle-out" &
    clients+=($!)
    exec 4> "$work/idle-in" 5< "$work/idle-out"
    read -r _ <&5
    before=$(tree_cpu "$(server_pid "$port")")
    sleep "$idle_seconds"
    after=$(tree_cpu "$(server_pid "$port")")
    calc "($after - $before) * 1000 / $idle_seconds" > "$work/idle-$name-$run"
    exec 4>&- 5<&-
    wait "${clients[-1]}" || true
    unset 'clients[-1]'
    rm -f "$work/idle-in" "$work/idle-out"

    # The burst and, for the logon's share, a session that runs nothing.
    for what in burst true; do
      # The shell's `times`: its own CPU, then its children's (user, system), each as 0m1.230000s.
      command=(/bin/sh -c "\"seq 1 $lines; cat $work/burst.txt; times > $work/times/$name-$run\"")
      [ "$what" = burst ] || command=(/bin/true)
      cpu_before=$(server_cpu "$(server_pid "$port")")
      start=$(now)
      TERM=xterm "${client[@]}" -tt -p "$port" 127.0.0.1 "${command[@]}" < /dev/null > "$work/$what-$name" 2>&1
      calc "$(now) - $start" > "$work/$what-$name-$run"
      calc "$(server_cpu "$(server_pid "$port")") - $cpu_before" > "$work/$what-cpu-$name-$run"
    done
    # OpenSSH's server sends the program's bytes as they are (37 MB, too many for the screen's script to draw).
    if [ "$name" = ours ]; then python3 "$work/screen.py" < "$work/burst-$name"; else tail -c 200 "$work/burst-$name"
    fi | tr -d '\r' | grep -qx 'the last line of the text' ||
      { echo "$name: the burst's last line is not on the screen" >&2; exit 1; }
    sed -n 2p "$work/times/$name-$run" | tr 'ms' '  ' | awk '{ print $1 * 60 + $2 + $3 * 60 + $4 }' \
      > "$work/burst-program-$name-$run"
  done
done

# The median over the runs of a figure's files: runs_median PREFIX [FIELD].
runs_median() {
  local values=() run
  for run in $(seq "$repeat"); do values+=("$(cat "$1-$run")"); done
  median "${values[@]}"
}
echo "echo of a typed key in cat, ms (median / p90 / p99 / worst), medians of $repeat runs of $keys keys:"
for term in "${terms[@]}"; do
  for name in ours openssh; do
    figures=()
    for field in 1 2 3 4; do
      values=()
      for run in $(seq "$repeat"); do values+=("$(awk -v f="$field" '{ print $f }' "$work/echo-$name-$term-$run.p")"); done
      figures+=("$(median "${values[@]}")")
    done
    printf '  %-15s %-8s %s / %s / %s / %s\n' "$term" "$([ "$name" = ours ] && echo Dravik || echo OpenSSH)" "${figures[@]}"
  done
done
echo "server CPU per key, ms (the session's processes and cat included), medians of $repeat runs:"
for term in "${terms[@]}"; do
  printf '  %-15s Dravik %s, OpenSSH %s\n' "$term" "$(runs_median "$work/key-cpu-ours-$term")" \
    "$(runs_median "$work/key-cpu-openssh-$term")"
done
printf 'idle terminal session, server CPU ms per second: Dravik %s, OpenSSH %s\n' \
  "$(runs_median "$work/idle-ours")" "$(runs_median "$work/idle-openssh")"
printf 'burst of %s lines and %s MB of text on xterm, seconds to the last line (server CPU s, program CPU s):\n' \
  "$lines" "$text_mb"
printf '  Dravik %s (%s, %s), OpenSSH %s (%s, %s)\n' \
  "$(runs_median "$work/burst-ours")" "$(runs_median "$work/burst-cpu-ours")" \
  "$(runs_median "$work/burst-program-ours")" "$(runs_median "$work/burst-openssh")" \
  "$(runs_median "$work/burst-cpu-openssh")" "$(runs_median "$work/burst-program-openssh")"
printf 'a session running /bin/true, seconds (server CPU s): Dravik %s (%s), OpenSSH %s (%s)\n' \
  "$(runs_median "$work/true-ours")" "$(runs_median "$work/true-cpu-ours")" \
  "$(runs_median "$work/true-openssh")" "$(runs_median "$work/true-cpu-openssh")"
