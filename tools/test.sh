#!/usr/bin/env bash
# Installs what the build and the tests need (only when something is missing), then configures, builds and runs
# every test: first the normal build, then the AddressSanitizer/UndefinedBehaviorSanitizer build, then short
# libFuzzer runs, built with clang, of WireCore's decoders and of its connection layer (a crash, leak or hang fails
# the run). Every stage runs even when an earlier one failed, so that one failing test does not hide the sanitizer's
# or the fuzzers' findings; the end prints one summary of what failed in which stage, and the exit status is
# non-zero when anything failed.
# DRAVIK_SKIP_SANITIZE=1 runs the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/packages.sh
install_missing_packages
source tools/suite.sh

failures=()
# record STAGE TEXT: notes a failure for the summary, one entry for each line of TEXT.
record() {
  local stage=$1 line
  while IFS= read -r line; do
    failures+=("$stage: $line")
  done <<< "$2"
}

# suite_stage STAGE DIR [CMAKE_ARGS...]
suite_stage() {
  local stage=$1 dir=$2; shift 2
  echo "=== $stage: building in $dir"
  if ! build_tree "$dir" "$@"; then
    record "$stage" "the build failed"
    return
  fi
  echo "=== $stage: running the suite"
  if ! run_ctest "$dir"; then
    record "$stage" "$(failed_tests "$dir")"
  fi
}

sanitizer_stage() {
  local -x "${sanitizer_env[@]}"
  suite_stage "sanitizer suite" build-sanitize "${sanitize_args[@]}"
}

# Only the fuzzers are built with clang; the findings they keep let a local rerun start where the last one ended.
# Each fuzzer's progress lines go to a log; on a finding the log's end shows the fault and the input kept for
# replay.
fuzz_stage() {
  local fuzzers=(WireCoreFuzzer WireCoreConnectionFuzzer WireCoreRegistryFuzzer)
  echo "=== fuzzers: building in build-fuzz"
  if ! CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDRAVIK_TESTS=OFF -DDRAVIK_FUZZ=ON \
         -DDRAVIK_SANITIZE=ON || ! cmake --build build-fuzz -j "$jobs" --target "${fuzzers[@]}"; then
    record "fuzzers" "the build failed"
    return
  fi
  local fuzzer
  for fuzzer in "${fuzzers[@]}"; do
    echo "=== $fuzzer: fuzzing"
    mkdir -p "build-fuzz/corpus-$fuzzer"
    if ASAN_OPTIONS=detect_leaks=1 "build-fuzz/WireCore/$fuzzer" -max_total_time=30 -timeout=20 \
        -artifact_prefix="build-fuzz/$fuzzer-" "build-fuzz/corpus-$fuzzer" > "build-fuzz/$fuzzer.log" 2>&1; then
      tail -n 1 "build-fuzz/$fuzzer.log"
    else
      tail -n 80 "build-fuzz/$fuzzer.log"
      record "$fuzzer" "found a fault (full log: build-fuzz/$fuzzer.log)"
    fi
  done
}

suite_stage "normal suite" build
if [ "${DRAVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  sanitizer_stage
  fuzz_stage
fi

echo
if [ ${#failures[@]} -eq 0 ]; then
  echo "Every stage passed."
  exit 0
fi
echo "Failed:"
printf '  %s\n' "${failures[@]}"
exit 1
