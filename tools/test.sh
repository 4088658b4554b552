#!/usr/bin/env bash
# Installs what the build and the tests need (only when something is missing), then configures, builds and runs
# every test: first the normal build, then the AddressSanitizer/UndefinedBehaviorSanitizer build, then a short
# libFuzzer run of WireCore's decoders built with clang (a crash, leak or hang fails the run).
# DRAVIK_SKIP_SANITIZE=1 runs the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
install_missing_packages

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite build
if [ "${DRAVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-sanitize -DDRAVIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  # Only the fuzzer is built with clang; the findings it keeps let a local rerun start where the last one ended.
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDRAVIK_TESTS=OFF -DDRAVIK_FUZZ=ON -DDRAVIK_SANITIZE=ON
  cmake --build build-fuzz -j "$jobs" --target WireCoreFuzzer
  mkdir -p build-fuzz/corpus
  # Its progress lines go to a log; on a finding the log's end shows the fault and the input kept for replay.
  if ! ASAN_OPTIONS=detect_leaks=1 build-fuzz/WireCore/WireCoreFuzzer -max_total_time=30 -timeout=20 \
      -artifact_prefix=build-fuzz/ build-fuzz/corpus > build-fuzz/fuzz.log 2>&1; then
    tail -n 80 build-fuzz/fuzz.log
    echo "WireCoreFuzzer found a fault (full log: build-fuzz/fuzz.log)" >&2
    exit 1
  fi
  tail -n 1 build-fuzz/fuzz.log
fi
