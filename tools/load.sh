#!/usr/bin/env bash
# Runs a built CTest suite several times on a loaded machine, to find the tests that only fail when the machine is
# busy: beside the suite, stress-ng keeps every core busy and two workers flushing the disk cache (sync), and is
# ended when the runs are. Each run goes to its end; the summary names the tests that failed in each run, and the
# exit status is non-zero when any failed.
#   bash tools/load.sh [--sanitize] [RUNS] [CTEST_ARGUMENTS...]
# RUNS is 5 by default; --sanitize uses the sanitizer build (build-sanitize) instead of the normal one (build).
# Both are configured and built first. Run one tree's loop at a time: the tests with the test domain's controllers
# (fixed addresses) take turns across trees too, and a test waiting for another tree's turn spends its own time
# limit waiting. CTest's arguments select part of the suite, as in
#   bash tools/load.sh 20 -R 'MailInterop|Sftp\.'
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
install_missing_packages
source tools/suite.sh

dir=build
args=()
if [ "${1:-}" = --sanitize ]; then
  shift
  dir=build-sanitize
  args=("${sanitize_args[@]}")
  export "${sanitizer_env[@]}"
fi
runs=5
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  runs=$1
  shift
fi

build_tree "$dir" "${args[@]}"

stress-ng --cpu "$(nproc)" --io 2 --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT

results=()
failed_runs=0
for run in $(seq 1 "$runs"); do
  echo "=== run $run of $runs in $dir, beside stress-ng (load average $(cut -d' ' -f1 /proc/loadavg))"
  if run_ctest "$dir" "$@"; then
    results+=("run $run: passed")
  else
    failed_runs=$((failed_runs + 1))
    results+=("run $run: failed: $(failed_tests "$dir" | paste -sd' ')")
  fi
done

echo
printf '%s\n' "${results[@]}"
echo "$((runs - failed_runs)) of $runs runs passed"
[ "$failed_runs" -eq 0 ]
