#!/usr/bin/env bash
# Logons per second: Dravik against the machine's OpenSSH server, both with pam_unix, both driven by the same
# paramiko client on loopback (authentication only: the client stops once the server has accepted it).
#  - password logons of a throwaway account;
#  - key logons with 1,000 keys: in Dravik's key folder (one file per key, named after its fingerprint) and in
#    OpenSSH's authorized_keys; the key used is the last one written.
# Prints each rate and Dravik's ratio, then side by side the time Dravik takes to refuse a password for an unknown
# name, for an account with a wrong password and for a locked account (with its right password), and the wrong
# passwords of the account and of unknown names timed in pairs with the share of pairs in which the account was
# slower (BENCH_PAIRS pairs, 30 by default).
# Needs root (the account, sshd); run after building Dravik and DravikPort.
#
#     bash bench/logon_bench.sh [BUILD_DIR]        (default: build)
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/openssh_server.sh

build=${1:-build}
logons=${BENCH_LOGONS:-200}
keys=${BENCH_KEYS:-1000}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }
for program in "$build/Dravik/Server/Dravik" "$build/Dravik/Server/DravikPort"; do
  [ -x "$program" ] || { echo "build $program first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/logon-bench-XXXXXX)
chmod 755 "$work"
password=Bench-Orchard-$RANDOM-71
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

make_account "dvb$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')" "$password"

# The keys: the last is the one the client uses.
mkdir -p "$work/home"
for i in $(seq "$keys"); do
  ssh-keygen -q -t ecdsa -b 256 -N '' -C "k$i" -f "$work/key$i"
done
for i in $(seq "$keys"); do
  cat "$work/key$i.pub" >> "$work/authorized_keys"
  dravik_key "$work/key$i.pub"
done
chown -R "$account" "$(dravik_root)/PublicKey/$account"
chmod 644 "$work/authorized_keys"
cp "$work/key$keys" "$work/client_key"

# Dravik: its own program folder (host key, key folders and plug-ins beside the program) and system root.
ours_port=$(free_port)
DRAVIK_SYSTEM_ROOT=$(dravik_root) "$build/Dravik/Server/DravikPort" "$ours_port"
start_dravik "$build"

# OpenSSH's server with PAM (its own service file, pam_unix through the system's common stacks).
ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519"
start_openssh "$work" "$work/host_ed25519" "$work/authorized_keys" 'PasswordAuthentication yes' 'UsePAM yes'

cat > "$work/logons.py" <<'EOF'
import socket, sys, time, paramiko
port, kind, count, user, secret = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
key = paramiko.ECDSAKey.from_private_key_file(secret) if kind == "key" else None
def logon():
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=10))
    t.start_client(timeout=10)
    if key is not None:
        t.auth_publickey(user, key)
    else:
        t.auth_password(user, secret)
    ok = t.is_authenticated()
    t.close()
    if not ok:
        raise SystemExit("logon refused")
for _ in range(50):
    try:
        logon()
        break
    except Exception:
        time.sleep(0.2)
start = time.monotonic()
for _ in range(count):
    logon()
print("%.1f" % (count / (time.monotonic() - start)))
EOF

# How long refused password logons take on Dravik, one after another: the median seconds from the password's
# sending to the answer.
cat > "$work/refused.py" <<'EOF'
import socket, statistics, sys, time, paramiko
port, count, user, secret = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
times = []
for _ in range(count):
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=10))
    t.start_client(timeout=10)
    start = time.monotonic()
    try:
        t.auth_password(user, secret)
        raise SystemExit("the logon of %s was accepted" % user)
    except paramiko.AuthenticationException:
        times.append(time.monotonic() - start)
    t.close()
print("%.3f" % statistics.median(times))
EOF
refused() { /usr/bin/python3 "$work/refused.py" "$ours_port" "${BENCH_REFUSALS:-10}" "$1" "$2"; }

# Wrong passwords for the account and for unknown names in pairs, each pair in a random order: the median of each
# side and the share of pairs in which the account's answer came later. Its time tells nothing when that share is
# near one half.
cat > "$work/paired.py" <<'EOF'
import random, socket, statistics, sys, time, paramiko
port, count, account = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def refusal(user):
    t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=10))
    t.start_client(timeout=10)
    start = time.monotonic()
    try:
        t.auth_password(user, "wrong-%d" % random.getrandbits(32))
        raise SystemExit("the logon of %s was accepted" % user)
    except paramiko.AuthenticationException:
        return time.monotonic() - start
    finally:
        t.close()
known, unknown = [], []
for _ in range(count):
    other = "nosuch%d" % random.getrandbits(32)
    names = [account, other]
    random.shuffle(names)
    times = {name: refusal(name) for name in names}
    known.append(times[account])
    unknown.append(times[other])
slower = sum(k > u for k, u in zip(known, unknown)) / count
print("%.3f %.3f %.2f" % (statistics.median(known), statistics.median(unknown), slower))
EOF

# Logons per second of one kind on one server; a refused logon stops the run with that server's log.
rate() {
  /usr/bin/python3 "$work/logons.py" "$1" "$2" "$logons" "$account" "$3" ||
    { echo "$2 logons on port $1 failed" >&2; tail -n 5 "$work/ours.log" "$work/sshd.log" >&2; return 1; }
}

ours_password=$(rate "$ours_port" password "$password")
openssh_password=$(rate "$openssh_port" password "$password")
ours_key=$(rate "$ours_port" key "$work/client_key")
openssh_key=$(rate "$openssh_port" key "$work/client_key")

echo "password logons/s: Dravik $ours_password, OpenSSH $openssh_password, ratio $(printf %.2f "$(calc "$ours_password / $openssh_password")")"
echo "key logons/s ($keys keys): Dravik $ours_key, OpenSSH $openssh_key, ratio $(printf %.2f "$(calc "$ours_key / $openssh_key")")"

read -r paired_known paired_unknown paired_share \
  < <(/usr/bin/python3 "$work/paired.py" "$ours_port" "${BENCH_PAIRS:-30}" "$account")
echo "wrong passwords in pairs, median s: known name $paired_known, unknown name $paired_unknown;" \
  "share of pairs with the known name slower $paired_share"
unknown_name=$(refused "nosuch$RANDOM$RANDOM" "$password")
wrong_password=$(refused "$account" "not-$password")
usermod -L "$account"
locked_account=$(refused "$account" "$password")
echo "refused password logons, median s: unknown name $unknown_name, known name with a wrong password $wrong_password, locked account $locked_account"
