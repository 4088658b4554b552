#!/usr/bin/env bash
# Installs what the build and the tests need (only when something is missing), then configures, builds and runs
# every test: first the normal build, then the AddressSanitizer/UndefinedBehaviorSanitizer build, then short
# libFuzzer runs, built with clang, of WireCore's decoders and of its connection layer (a crash, leak or hang fails
# the run).
# DRAVIK_SKIP_SANITIZE=1 runs the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
install_missing_packages

jobs=$(nproc)
# Most end-to-end tests spend their time waiting on a server, a client or a timer: on a machine with few cores
# twice as many run at once.
test_jobs=$(( jobs < 4 ? jobs * 2 : jobs ))
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs")
}

run_suite build
if [ "${DRAVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$PWD/tools/lsan.supp" \
    run_suite build-sanitize -DDRAVIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  # Only the fuzzers are built with clang; the findings they keep let a local rerun start where the last one
  # ended. Each fuzzer's progress lines go to a log; on a finding the log's end shows the fault and the input kept
  # for replay.
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDRAVIK_TESTS=OFF -DDRAVIK_FUZZ=ON -DDRAVIK_SANITIZE=ON
  cmake --build build-fuzz -j "$jobs" --target WireCoreFuzzer WireCoreConnectionFuzzer WireCoreRegistryFuzzer
  for fuzzer in WireCoreFuzzer WireCoreConnectionFuzzer WireCoreRegistryFuzzer; do
    mkdir -p "build-fuzz/corpus-$fuzzer"
    if ! ASAN_OPTIONS=detect_leaks=1 "build-fuzz/WireCore/$fuzzer" -max_total_time=30 -timeout=20 \
        -artifact_prefix="build-fuzz/$fuzzer-" "build-fuzz/corpus-$fuzzer" > "build-fuzz/$fuzzer.log" 2>&1; then
      tail -n 80 "build-fuzz/$fuzzer.log"
      echo "$fuzzer found a fault (full log: build-fuzz/$fuzzer.log)" >&2
      exit 1
    fi
    tail -n 1 "build-fuzz/$fuzzer.log"
  done
fi
