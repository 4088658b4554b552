#!/usr/bin/env bash
# A long run of one server against ordinary clients, to show what it keeps: key logons and password logons (each
# connect + exec true), sessions abandoned while their program runs (the connection dropped), uploads and listings
# through SFTP and SCP, and the settings saved every minute. It prints the server's resident memory, descriptors,
# threads, zombie children and the files in its folders at the start, after the first CHECKPOINT rounds and at the
# end, and whether any of them grew after the checkpoint (memory by more than 2 MB). Not a timed test: run it by
# hand as root after building Dravik, DravikPort and the plug-ins. Give it the normal build: under the address
# sanitizer freed memory waits in the sanitizer's quarantine (256 MB unless ASAN_OPTIONS sets quarantine_size_mb),
# so resident memory climbs with every connection until that is full, whatever the server keeps.
#
#     bash bench/longrun.sh [BUILD_DIR]        (default: build)
#
# The amounts (defaults in brackets): LONGRUN_KEY_LOGONS [10000], LONGRUN_PASSWORD_LOGONS [10000],
# LONGRUN_ABANDONED [1000], LONGRUN_TRANSFERS [1000] (each an SFTP upload with a listing and an SCP upload with a
# listing), LONGRUN_CHECKPOINT [1000] (rounds before the middle row; a round is one of each kind that is left),
# LONGRUN_SAVE_SECONDS [60], LONGRUN_CLIENTS [4] (client processes making the rounds at the same time; the rows are
# read between the phases, when every client has finished its rounds of the phase).
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/openssh_server.sh

build=${1:-build}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/DravikPort"; do
  [ -x "$program" ] || { echo "build $program first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/longrun-XXXXXX)
chmod 755 "$work"
password=Longrun-Harbour-$RANDOM-83
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

make_account "dvl$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')" "$password"
ssh-keygen -q -t ecdsa -b 256 -N '' -C longrun -f "$work/client_key"
dravik_key "$work/client_key.pub"
chown -R "$account" "$(dravik_root)/PublicKey/$account"

port=$(free_port)
DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/Dravik/Server/DravikPort" "$port"
start_dravik "$build"

# The settings saved again and again, as an administrator's tools would: the server reloads each time.
(
  while sleep "${LONGRUN_SAVE_SECONDS:-60}"; do
    DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/Dravik/Server/DravikPort" "$port" > /dev/null
  done
) &
pids+=("$!")

cat > "$work/longrun.py" <<'EOF'
import os, socket, sys, time, paramiko
port, user, password, key_path, server, root = sys.argv[1:7]
port, server = int(port), int(server)
amount = lambda name, default: int(os.environ.get(name, default))
key_logons = amount("LONGRUN_KEY_LOGONS", 10000)
password_logons = amount("LONGRUN_PASSWORD_LOGONS", 10000)
abandoned = amount("LONGRUN_ABANDONED", 1000)
transfers = amount("LONGRUN_TRANSFERS", 1000)
checkpoint = amount("LONGRUN_CHECKPOINT", 1000)
key = paramiko.ECDSAKey.from_private_key_file(key_path)

def connect(with_key=True):
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=30))
    t.start_client(timeout=30)
    if with_key:
        t.auth_publickey(user, key)
    else:
        t.auth_password(user, password)
    if not t.is_authenticated():
        raise SystemExit("logon refused")
    return t

def run(t, command):
    channel = t.open_session(timeout=30)
    channel.exec_command(command)
    return channel

def logon(with_key):
    t = connect(with_key)
    channel = run(t, "true")
    channel.recv_exit_status()
    t.close()

def abandon():
    t = connect()
    channel = run(t, '/bin/sh -c "echo started; exec sleep 600"')
    seen = b""
    while b"started" not in seen:
        seen += channel.recv(100)
    t.sock.shutdown(socket.SHUT_RDWR)
    t.close()

def transfer(n):
    t = connect()
    sftp = paramiko.SFTPClient.from_transport(t)
    sftp.putfo(__import__("io").BytesIO(os.urandom(4096)), "longrun-sftp-%d" % n)
    sftp.listdir(".")
    sftp.remove("longrun-sftp-%d" % n)
    sftp.close()
    name = "longrun-scp-%d" % n
    upload = run(t, "scp -t .")
    data = os.urandom(4096)
    assert upload.recv(1) == b"\0"
    upload.sendall(b"C0644 %d %s\n" % (len(data), name.encode()))
    assert upload.recv(1) == b"\0"
    upload.sendall(data + b"\0")
    assert upload.recv(1) == b"\0"
    upload.shutdown_write()
    upload.recv_exit_status()
    listing = run(t, "scp -f " + name)
    listing.sendall(b"\0")
    header = b""
    while not header.endswith(b"\n"):
        header += listing.recv(1)
    listing.sendall(b"\0")
    size = int(header.split()[1])
    got = b""
    while len(got) < size + 1:
        got += listing.recv(size + 1 - len(got))
    listing.sendall(b"\0")
    listing.shutdown_write()
    listing.recv_exit_status()
    cleanup = run(t, "rm -f " + name)
    cleanup.recv_exit_status()
    t.close()

def processes():
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                line = open("/proc/%s/stat" % name).read()
                status = open("/proc/%s/status" % name).read()
            except OSError:
                continue
            fields = line[line.rindex(")") + 2:].split()
            uid = int(status.split("Uid:")[1].split()[0])
            yield int(name), fields[0], int(fields[1]), uid

def quiet():
    # The logons' programs end with them: the figures are read once none of the account's processes is left.
    uid = __import__("pwd").getpwnam(user).pw_uid
    end = time.time() + 60
    while time.time() < end and any(p[3] == uid for p in processes()):
        time.sleep(0.1)
    time.sleep(1)

def files(folder):
    return sum(len(names) for _, _, names in os.walk(folder))

# The files of each folder beneath the root, for the rows that grew.
def files_by_folder(folder):
    counts = {}
    for path, _, names in os.walk(folder):
        counts[os.path.relpath(path, folder)] = len(names)
    return counts

# The server's descriptors by what they are (socket, pipe, eventfd, a file's path), for the rows that grew.
def descriptor_kinds(pid):
    kinds = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        kind = target.split(":[")[0] if target.startswith(("socket:[", "pipe:[")) else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds

def row(label):
    quiet()
    status = open("/proc/%d/status" % server).read()
    field = lambda name: int(status.split(name + ":")[1].split()[0])
    figures = {
        "rss_kb": field("VmRSS"),
        "descriptors": len(os.listdir("/proc/%d/fd" % server)),
        "threads": field("Threads"),
        "zombies": sum(1 for p in processes() if p[2] == server and p[1] == "Z"),
        "files": files(root),
    }
    print("%-22s %10d %12d %8d %8d %8d" % (label, figures["rss_kb"], figures["descriptors"], figures["threads"],
                                          figures["zombies"], figures["files"]), flush=True)
    figures["folders"] = files_by_folder(root)
    figures["descriptor_kinds"] = descriptor_kinds(server)
    return figures

for _ in range(100):
    try:
        logon(True)
        break
    except Exception:
        time.sleep(0.2)
print("%-22s %10s %12s %8s %8s %8s" % ("", "rss_kB", "descriptors", "threads", "zombies", "files"))
start = row("start")
clients = amount("LONGRUN_CLIENTS", 4)
total = max(key_logons, password_logons, abandoned, transfers)

def round_of(i):
    if i < key_logons:
        logon(True)
    if i < password_logons:
        logon(False)
    if i < abandoned:
        abandon()
    if i < transfers:
        transfer(i)

def client(first, stop, k):
    # One client's share of the rounds [first, stop): every clients-th round from its own. A failed round is told
    # and the client goes on, so that the rows still come; the exit status counts the failures.
    failures = 0
    for i in range(first + k, stop, clients):
        try:
            round_of(i)
        except Exception as e:
            failures += 1
            print("round %d failed at %s: %s: %s" % (i, time.strftime("%H:%M:%S"), type(e).__name__, e),
                  file=sys.stderr, flush=True)
    os._exit(min(failures, 100))

failed_rounds = 0

def phase(first, stop):
    global failed_rounds
    children = []
    for k in range(clients):
        pid = os.fork()
        if pid == 0:
            client(first, stop, k)
        children.append(pid)
    for pid in children:
        status = os.waitpid(pid, 0)[1]
        failed_rounds += os.WEXITSTATUS(status) if os.WIFEXITED(status) else 1

began = time.monotonic()
rounds = total
middle = None
if total > checkpoint:
    phase(0, checkpoint)
    middle = row("after %d rounds" % checkpoint)
    phase(checkpoint, total)
else:
    phase(0, total)
end = row("end (%d rounds)" % rounds)
print("%d key logons, %d password logons, %d abandoned sessions, %d transfer pairs by %d clients in %.0f s" % (
    key_logons, password_logons, abandoned, transfers, clients, time.monotonic() - began))
if middle is None:
    print("fewer rounds than the checkpoint: nothing to compare")
else:
    grown = [name for name in middle
             if name not in ("folders", "descriptor_kinds") and end[name] > middle[name] + (2048 if name == "rss_kb" else 0)]
    print("grew after the checkpoint: " + (", ".join(grown) if grown else "nothing"))
    for folder, count in sorted(end["folders"].items()):
        if count > middle["folders"].get(folder, 0):
            print("  files in %s: %d -> %d" % (folder, middle["folders"].get(folder, 0), count))
    for kind, count in sorted(end["descriptor_kinds"].items()):
        if count > middle["descriptor_kinds"].get(kind, 0):
            print("  descriptors %s: %d -> %d" % (kind, middle["descriptor_kinds"].get(kind, 0), count))
if failed_rounds:
    raise SystemExit("%d rounds failed (see above)" % failed_rounds)
EOF

/usr/bin/python3 "$work/longrun.py" "$port" "$account" "$password" "$work/client_key" "$ours_pid" "$(dravik_root)" ||
  { echo "the run failed; the server's console:" >&2; tail -n 20 "$work/ours.log" >&2; exit 1; }
