# shellcheck shell=bash
# The machine's OpenSSH server and Dravik as the benchmarks set them up, and the helpers they share. Sourced by the
# scripts of bench/, which keep the pids of what they start in the array `pids` (clients to end first in
# `clients`), their scratch folder in `work` and a throwaway account, when they make one, in `account`.

pids=()
clients=()
made_privsep_dir=0

# BENCH_SERVER_CPUS (say 1,2,5,6; default: none) starts the servers, and so the programs they start, on those
# processors only, and moves the script, with all it starts from then on (the clients, and xargs and timeout around
# them, the loopback services), onto the others. On some virtual machines processes started beside a server on its
# processors make the server's own CPU rise with them: at 16 connections at a time Dravik's own threads took nearly
# twice their CPU per connection one by one where xargs and timeout shared their processors, and 1.0-1.5x where
# nothing but the server and its programs ran there.
# The processors that are not in a list (numbers and ranges, as taskset takes them): other_cpus LIST.
other_cpus() {
  awk -v list="$1" -v count="$(nproc --all)" 'BEGIN {
    for (i = split(list, parts, ","); i > 0; i--) {
      split(parts[i], range, "-")
      for (c = range[1]; c <= (range[2] == "" ? range[1] : range[2]); c++) taken[c] = 1
    }
    for (c = 0; c < count; c++) if (!(c in taken)) others = others (others == "" ? "" : ",") c
    print others
  }'
}
# What a server is started under: on_server_cpus PROGRAM...
on_server_cpus=()
if [ -n "${BENCH_SERVER_CPUS:-}" ]; then
  on_server_cpus=(taskset -c "$BENCH_SERVER_CPUS")
  client_cpus=$(other_cpus "$BENCH_SERVER_CPUS")
  [ -n "$client_cpus" ] || { echo "BENCH_SERVER_CPUS leaves no processor for the clients" >&2; exit 2; }
  taskset -p -c "$client_cpus" $$ > /dev/null
  echo "servers on processors $BENCH_SERVER_CPUS, the clients on $client_cpus"
fi

# The end of a benchmark: what it started, OpenSSH's privilege separation folder when it made it, its account
# and its scratch folder. Installed as the EXIT trap.
bench_cleanup() {
  local pid
  for pid in "${clients[@]}" "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${clients[@]}" "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Empty once the server and its processes are gone.
  [ -z "${openssh_cgroup:-}" ] || rmdir "$openssh_cgroup" 2> /dev/null || true
  if [ "$made_privsep_dir" = 1 ]; then
    rmdir /run/sshd 2>/dev/null || true
  fi
  if [ -n "${account:-}" ]; then
    userdel -r -f "$account" 2>/dev/null || true
  fi
  rm -rf "$work"
}

# A throwaway account with a home folder and the password (sets account).
make_account() {
  account=$1
  useradd -m -s /bin/sh "$account"
  echo "$account:$2" | chpasswd
}

# A free loopback port: the kernel picks one for a socket that is closed again.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

now() { date +%s.%N; }
# Arithmetic on decimals: calc EXPRESSION with awk's operators.
calc() { awk "BEGIN { print ($1) }"; }
# timed FILE COMMAND...: runs the command and writes the user and system CPU seconds it used (its children's
# included) to FILE; the command's own errors go where the caller's do. cpu_seconds FILE: their sum.
timed() {
  local file=$1 TIMEFORMAT='%U %S'
  shift
  { time "$@" 2>&3; } 3>&2 2> "$file"
}
cpu_seconds() { awk '{ print $1 + $2 }' "$1"; }
# CPU seconds a server has used so far: server_cpu PID. Dravik serves in its own threads, and its programs are
# children it reaps. OpenSSH's server serves each connection in processes of its own (sftp-server and the command
# among them), whose time does not all reach its listener's time of reaped children (a GiB through a session added
# a tenth of its cost there): they are counted in a CPU-accounting control group of the server's own
# (openssh_cgroup), or, where none could be made, in the listener once it has reaped them.
server_cpu() {
  local pid=$1
  if [ "$pid" = "${sshd_pid:-}" ]; then
    for _ in $(seq 500); do
      pgrep -P "$pid" > /dev/null || break
      sleep 0.01
    done
    if [ -n "${openssh_cgroup:-}" ]; then
      awk '{ print $1 / 1e9 }' "$openssh_cgroup/cpuacct.usage"
      return
    fi
  fi
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15 + $16 + $17) / hz }' "/proc/$pid/stat"
}
# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# start_openssh WORK HOST_KEY AUTHORIZED_KEYS [CONFIGURATION LINE...]
# OpenSSH's server in the foreground of its own process, with a configuration and pid file of its own in WORK, on
# a free loopback port; the lines given are added to the configuration. Sets openssh_port and sshd_pid.
start_openssh() {
  local work=$1 host_key=$2 authorized_keys=$3
  shift 3
  openssh_port=$(free_port)
  {
    cat <<EOF
ListenAddress 127.0.0.1:$openssh_port
HostKey $host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $authorized_keys
StrictModes no
PubkeyAuthentication yes
KbdInteractiveAuthentication no
UseDNS no
PrintMotd no
PrintLastLog no
X11Forwarding no
MaxStartups 200:30:400
EOF
    printf '%s\n' "$@"
  } > "$work/sshd_config"
  # As root OpenSSH's server wants its (empty) privilege separation folder, which its service unit would make.
  if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
    mkdir -m 755 /run/sshd
    made_privsep_dir=1
  fi
  "${on_server_cpus[@]}" /usr/sbin/sshd -D -e -f "$work/sshd_config" 2> "$work/sshd.log" &
  sshd_pid=$!
  pids+=("$sshd_pid")
  # Joined before the server has a child; its children join with it.
  openssh_cgroup=/sys/fs/cgroup/cpuacct/bench-openssh-$sshd_pid
  mkdir "$openssh_cgroup" 2> /dev/null && echo "$sshd_pid" > "$openssh_cgroup/cgroup.procs" 2> /dev/null ||
    { rmdir "$openssh_cgroup" 2> /dev/null || true; openssh_cgroup=; }
}

# Dravik's program folder, which is also its system root: "$work/server". The server watches its program folder
# for changes, so the benchmark's own files (data, logs, the console's output) stay outside it.
dravik_root() { echo "$work/server"; }

# The key file named after the key's MD5 fingerprint in Dravik's key folder (beside the program) of the account:
# dravik_key PUBLIC_KEY_FILE. The caller gives the folder to the account when its keys are in.
dravik_key() {
  local name
  name=$(ssh-keygen -l -E md5 -f "$1" | awk '{print $2}' | sed 's/^MD5://; s/://g')
  mkdir -p "$(dravik_root)/PublicKey/$account"
  cp "$1" "$(dravik_root)/PublicKey/$account/$name.pub"
}

# The account's one ECDSA key in the file, in OpenSSH's "$work/authorized_keys" and in Dravik's key folder:
# user_key FILE.
user_key() {
  ssh-keygen -q -t ecdsa -b 256 -N '' -f "$1"
  cp "$1.pub" "$work/authorized_keys"
  chmod 644 "$work/authorized_keys"
  dravik_key "$1.pub"
  chown -R "$account" "$(dravik_root)/PublicKey/$account"
}

# start_dravik BUILD_DIR
# Dravik, copied into its program folder as "$(dravik_root)/Dravik" with the plug-ins and helpers of BUILD_DIR beside
# it, its system root that folder (settings written before it starts are read), PAM service "dravik" with pam_unix
# in the private folder "$work/pam.d", under the console emulator and already started; its console's output goes to
# "$work/ours.log". Its console reads a FIFO that the script holds open, so that it runs until the benchmark ends
# it. Sets ours_pid.
start_dravik() {
  local root
  root=$(dravik_root)
  mkdir -p "$work/pam.d" "$root"
  printf 'auth required pam_unix.so\naccount required pam_unix.so\npassword required pam_unix.so\nsession required pam_unix.so\n' \
    > "$work/pam.d/dravik"
  cp "$1/Dravik/Server/Dravik" "$root/Dravik"
  ln -s "$(realpath "$1/Dravik/Server/plugins")" "$root/plugins"
  # The programs and the logon package it finds beside itself (key logons need the package).
  for beside in Scraper zelpka10.so mailrun skiff; do
    [ -e "$1/Dravik/Server/$beside" ] && ln -s "$(realpath "$1/Dravik/Server/$beside")" "$root/$beside"
  done
  mkfifo "$work/console"
  exec 3<> "$work/console"
  DRAVIK_SYSTEM_ROOT=$root DRAVIK_PAM_CONFDIR=$work/pam.d DRAVIK_START_AT_ONCE=1 \
    "${on_server_cpus[@]}" "$root/Dravik" -emulate < "$work/console" > "$work/ours.log" 2>&1 &
  ours_pid=$!
  pids+=("$ours_pid")
}
