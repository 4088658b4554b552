#!/usr/bin/env bash
# What one SFTP version 6 REALPATH with many compose-path parts costs the server: one request per shape, each with
# BENCH_PARTS parts (default 10,000), from AsyncSSH's client. Shapes: plain names, names with a colon, name and
# ".." pairs, name and empty-part pairs, and parts from the root; without a check and with the check of each part
# ("stat if", whose missing parts build on each other). Then, at "stat if", a missing name followed by parts that
# each climb out of what went before and go deeper ("../a/b"), at several numbers of parts up to 26,000 (about as
# many as one request of 256 KiB holds). Prints the server's CPU seconds for each request and the length of the
# answer; a cost that grows with the square of the parts shows as seconds here.
# Needs root (the account); run after building Dravik, DravikPort and the plug-ins.
#
#     bash bench/realpath_bench.sh [BUILD_DIR]        (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/openssh_server.sh

build=${1:-build}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/DravikPort" \
  "$build/Dravik/Server/plugins/SftpHost.so"; do
  [ -e "$program" ] || { echo "build $program first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/realpath-bench-XXXXXX)
chmod 755 "$work"
password=Bench-Quarry-$RANDOM-52
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

make_account "dvr$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')" "$password"
port=$(free_port)
DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/Dravik/Server/DravikPort" "$port"
start_dravik "$build"

cat > "$work/realpath.py" <<'EOF'
import asyncio, os, sys, time, warnings
warnings.simplefilter("ignore")
import asyncssh
port, user, password, server, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])

def cpu():
    fields = open("/proc/%d/stat" % server).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

async def run():
    for _ in range(100):
        try:
            connection = await asyncssh.connect("127.0.0.1", port, username=user, password=password,
                                                known_hosts=None, client_keys=None)
            break
        except OSError:
            await asyncio.sleep(0.2)
    async with connection:
        async with connection.start_sftp_client(sftp_version=6) as sftp:
            shapes = [("plain names", ["ab"] * count), ("names with a colon", ["a:b"] * count),
                      ("name and '..'", ["ab", ".."] * (count // 2)), ("name and empty", ["ab", ""] * (count // 2)),
                      ("from the root", ["/ab"] * count)]
            print("%-10s %-20s %12s %14s" % ("check", "parts", "server CPU s", "answer bytes"))
            for check, flag in (("none", asyncssh.FXRP_NO_CHECK), ("stat if", asyncssh.FXRP_STAT_IF_EXISTS)):
                for name, parts in shapes:
                    before = cpu()
                    answer = await sftp.realpath(*parts, check=flag)
                    answer = getattr(answer, "filename", answer)
                    print("%-10s %-20s %12.2f %14d" % (check, name, cpu() - before, len(answer)), flush=True)
            print()
            print("%-10s %-20s %12s %14s" % ("check", "climbing parts", "server CPU s", "answer bytes"))
            for climbing in (1000, 2000, 4000, 26000):
                before = cpu()
                answer = await sftp.realpath("missing", *(["../a/b"] * climbing), check=asyncssh.FXRP_STAT_IF_EXISTS)
                answer = getattr(answer, "filename", answer)
                print("%-10s %-20d %12.2f %14d" % ("stat if", climbing, cpu() - before, len(answer)), flush=True)

asyncio.run(run())
EOF

/usr/bin/python3 "$work/realpath.py" "$port" "$account" "$password" "$ours_pid" "${BENCH_PARTS:-10000}" ||
  { echo "the run failed; the server's console:" >&2; tail -n 20 "$work/ours.log" >&2; exit 1; }
