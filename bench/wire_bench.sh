#!/usr/bin/env bash
# WireCore against the machine's OpenSSH server, both driven by the same OpenSSH client on loopback:
#  - sink: 1 GiB into a command that reads everything and prints the byte count ("discard" on ours, `wc -c` on
#    OpenSSH's), per cipher, with the server's CPU time per GiB beside the single-core `openssl speed` time of
#    the cipher alone, timed right after each of our transfers: the multiple printed is the median of each run's
#    CPU time over its own timing, so that both sides of it meet the same load on the machine;
#  - echo: 1 GiB each way through `cat`;
#  - for both, the CPU time of the client itself in the transfers with ours, and OpenSSH's time over it: no server
#    driven by this client can be faster than the client's own work, so that is the highest ratio within reach;
#  - connection rate: BENCH_CONNECTIONS (default 200) sequential connections running a trivial command.
# Each case runs BENCH_REPEAT times (default 5), the servers taking turns so that both meet the same changes in
# the machine's other load; the figures are medians, the ratio the median of the per-run ratios.
# Both servers get the same ed25519 host key, user key and key exchange, so only the server side differs.
#
#     bash bench/wire_bench.sh [BUILD_DIR]        (default: build; needs the WireBenchServer target built)
#
# BENCH_CIPHERS (space-separated) replaces the ciphers; BENCH_CONNECTIONS=0 leaves the connection rate out.
set -euo pipefail
# A failed transfer or connection inside $(...) stops the run instead of printing a figure.
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/openssh_server.sh

build=${1:-build}
server_program=$build/bench/WireBenchServer
sshd_program=/usr/sbin/sshd
repeat=${BENCH_REPEAT:-5}
connections=${BENCH_CONNECTIONS:-200}
read -r -a ciphers <<< "${BENCH_CIPHERS:-aes128-gcm@openssh.com chacha20-poly1305@openssh.com}"
bytes=$((1024 * 1024 * 1024))

[ -x "$server_program" ] ||
  { echo "build $server_program first (cmake --build $build --target WireBenchServer)" >&2; exit 2; }
[ -x "$sshd_program" ] || { echo "$sshd_program is missing (Debian package openssh-server)" >&2; exit 2; }

work=$(mktemp -d /tmp/wire-bench-XXXXXX)
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519" -C bench-host
ssh-keygen -q -t ed25519 -N '' -f "$work/user_ed25519" -C bench-user
cp "$work/user_ed25519.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"

# Ours: picks a free loopback port and prints it.
DRAVIK_SYSTEM_ROOT=$work "${on_server_cpus[@]}" "$server_program" 0 "$work/host_ed25519" "$work/authorized_keys" \
  > "$work/ours.port" 2> "$work/ours.log" &
ours_pid=$!
pids+=("$ours_pid")
for _ in $(seq 100); do
  [ -s "$work/ours.port" ] && break
  sleep 0.1
done
ours_port=$(head -n1 "$work/ours.port")
[ -n "$ours_port" ] || { echo "WireBenchServer did not start:" >&2; cat "$work/ours.log" >&2; exit 1; }

# The command runs in the account's shell, and bash reads its start-up file when it believes sshd started it
# (a first-level shell with SSH_CLIENT set); that time belongs to the account, not to the server being measured.
start_openssh "$work" "$work/host_ed25519" "$work/authorized_keys" 'PermitRootLogin prohibit-password' \
  'PasswordAuthentication no' 'UsePAM no' 'SetEnv SHLVL=1'

client=(ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o BatchMode=yes
        -o LogLevel=ERROR -o ConnectTimeout=10 -o IdentitiesOnly=yes -o Compression=no
        -o KexAlgorithms=curve25519-sha256 -o HostKeyAlgorithms=ssh-ed25519 -i "$work/user_ed25519"
        -l "$(id -un)")

for _ in $(seq 100); do
  timeout 10 "${client[@]}" -p "$openssh_port" 127.0.0.1 true 2>/dev/null && break
  sleep 0.1
done
timeout 10 "${client[@]}" -p "$openssh_port" 127.0.0.1 true ||
  { echo "OpenSSH's server did not start:" >&2; cat "$work/sshd.log" >&2; exit 1; }
[ "$(timeout 10 "${client[@]}" -p "$ours_port" 127.0.0.1 'echo x')" = x ] ||
  { echo "WireBenchServer does not answer:" >&2; cat "$work/ours.log" >&2; exit 1; }

# Seconds of one core for 1 GiB through the cipher alone (OpenSSL's EVP code on 32 KiB blocks, timed for 2 s, on
# the servers' processors), or "-" when `openssl speed` has no single counterpart for it.
cipher_seconds() {
  local name rate
  case $1 in
    aes128-gcm@openssh.com) name=aes-128-gcm ;;
    aes256-gcm@openssh.com) name=aes-256-gcm ;;
    chacha20-poly1305@openssh.com) name=chacha20-poly1305 ;;
    *) echo -; return ;;
  esac
  rate=$("${on_server_cpus[@]}" openssl speed -mr -seconds 2 -bytes 32768 -evp "$name" 2>/dev/null |
    awk -F: '/^\+F:/ { print $4 }')
  calc "$bytes / $rate"
}

# One 1 GiB transfer: prints its seconds, the server's CPU seconds for it and the client's; fails unless the far
# side counted every byte (the command's own count into the sink; through `cat`, the count of what came back).
transfer() {
  local port=$1 pid=$2 cipher=$3 command=$4 start end cpu count
  cpu=$(server_cpu "$pid")
  start=$(now)
  if [ "$command" = cat ]; then
    count=$(head -c "$bytes" /dev/zero |
      timed "$work/client.time" timeout 300 "${client[@]}" -c "$cipher" -p "$port" 127.0.0.1 cat | wc -c)
  else
    count=$(head -c "$bytes" /dev/zero |
      timed "$work/client.time" timeout 300 "${client[@]}" -c "$cipher" -p "$port" 127.0.0.1 "$command")
  fi || { echo "transfer through port $port with $cipher failed" >&2; return 1; }
  end=$(now)
  count=$(echo "$count" | tr -d ' \r\n')
  if [ "$count" != "$bytes" ]; then
    echo "transfer through port $port with $cipher counted '$count' bytes, not $bytes" >&2
    return 1
  fi
  echo "$(calc "$end - $start") $(calc "$(server_cpu "$pid") - $cpu") $(cpu_seconds "$work/client.time")"
}

# Seconds for the sequential connections.
connect_many() {
  local port=$1 command=$2 start end
  start=$(now)
  for _ in $(seq "$connections"); do
    timeout 30 "${client[@]}" -p "$port" 127.0.0.1 "$command" > /dev/null
  done
  end=$(now)
  calc "$end - $start"
}

# Runs one transfer case over the ciphers, the servers taking turns: MiB/s (one way), the server's CPU seconds
# per GiB that crossed it in each direction, and the client's CPU seconds in the transfer with ours with the
# ceiling they set (OpenSSH's seconds over them). The cipher alone is timed right after each of our transfers: on a
# shared machine its time swings by half between runs minutes apart, so each run's CPU is set against its own.
transfer_case() {
  local title=$1 ours_command=$2 openssh_command=$3 directions=$4
  local cipher ours_rate theirs_rate ours_cpu theirs_cpu rate_ratios cpu_ratios client_cpu ceilings
  local openssl_runs multiples seconds cpu client_seconds openssl_seconds
  echo "$title, 1 GiB, median of $repeat (MiB/s; CPU: server seconds per GiB; ratios > 1: WireCore is better):"
  printf '  %-30s %9s %9s %6s   %8s %8s %6s   %8s %6s   %6s %7s\n' cipher WireCore OpenSSH ratio 'CPU ours' \
    OpenSSH ratio openssl 'x ours' client ceiling
  for cipher in "${ciphers[@]}"; do
    ours_rate=() theirs_rate=() ours_cpu=() theirs_cpu=() rate_ratios=() cpu_ratios=() client_cpu=() ceilings=()
    openssl_runs=() multiples=()
    for _ in $(seq "$repeat"); do
      read -r seconds cpu client_seconds <<< "$(transfer "$ours_port" "$ours_pid" "$cipher" "$ours_command")"
      ours_rate+=("$(calc "$bytes / 1048576 / $seconds")")
      ours_cpu+=("$(calc "$cpu / $directions")")
      client_cpu+=("$client_seconds")
      openssl_seconds=$(cipher_seconds "$cipher")
      if [ "$openssl_seconds" != - ]; then
        openssl_runs+=("$openssl_seconds")
        multiples+=("$(calc "${ours_cpu[-1]} / $openssl_seconds")")
      fi
      read -r seconds cpu _ <<< "$(transfer "$openssh_port" "$sshd_pid" "$cipher" "$openssh_command")"
      theirs_rate+=("$(calc "$bytes / 1048576 / $seconds")")
      theirs_cpu+=("$(calc "$cpu / $directions")")
      rate_ratios+=("$(calc "${ours_rate[-1]} / ${theirs_rate[-1]}")")
      cpu_ratios+=("$(calc "${theirs_cpu[-1]} / ${ours_cpu[-1]}")")
      ceilings+=("$(calc "$seconds / $client_seconds")")
    done
    printf '  %-30s %9.1f %9.1f %6.2f   %8.3f %8.3f %6.2f   %8s %6s   %6.2f %7.2f\n' "$cipher" \
      "$(median "${ours_rate[@]}")" "$(median "${theirs_rate[@]}")" "$(median "${rate_ratios[@]}")" \
      "$(median "${ours_cpu[@]}")" "$(median "${theirs_cpu[@]}")" "$(median "${cpu_ratios[@]}")" \
      "$([ ${#openssl_runs[@]} = 0 ] && echo - || printf '%.3f' "$(median "${openssl_runs[@]}")")" \
      "$([ ${#multiples[@]} = 0 ] && echo - || printf '%.1f' "$(median "${multiples[@]}")")" \
      "$(median "${client_cpu[@]}")" "$(median "${ceilings[@]}")"
  done
}

transfer_case "Into a sink" discard 'wc -c' 1
transfer_case "Echo through cat (rate one way)" cat cat 2
echo "  (openssl: seconds of one core for the cipher alone on 1 GiB, timed after each of our runs; x ours: our CPU"
echo "   per GiB over the timing of its own run;"
echo "   client: CPU seconds of the client in the transfer with WireCore; ceiling: OpenSSH's seconds over that)"

if [ "$connections" -gt 0 ]; then
  echo "$connections sequential connections, median of $repeat (seconds; ratio > 1: WireCore is faster):"
  ours=() theirs=() ratios=()
  for _ in $(seq "$repeat"); do
    ours+=("$(connect_many "$ours_port" 'echo x')")
    theirs+=("$(connect_many "$openssh_port" true)")
    ratios+=("$(calc "${theirs[-1]} / ${ours[-1]}")")
  done
  printf '  WireCore %.2f   OpenSSH %.2f   ratio %.2f\n' "$(median "${ours[@]}")" "$(median "${theirs[@]}")" \
    "$(median "${ratios[@]}")"
fi
