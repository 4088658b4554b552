# The steps that configure and build a tree and run its CTest suite, with the environment the sanitizer build's
# tests need. Sourced by tools/test.sh and tools/load.sh. Each step returns non-zero on failure rather than ending
# the shell, so that a caller can go on to its next stage and report every failure at the end.

jobs=$(nproc)
# Most end-to-end tests spend their time waiting on a server, a client or a timer: on a machine with few cores
# twice as many run at once.
test_jobs=$(( jobs < 4 ? jobs * 2 : jobs ))

sanitize_args=(-DDRAVIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
# The sanitizer build's tests run with these set (a caller scopes them: local -x "${sanitizer_env[@]}").
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
               LSAN_OPTIONS=suppressions="$PWD/tools/lsan.supp")

# build_tree DIR [CMAKE_ARGS...]: configures DIR with the arguments given and builds every target.
build_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs"
}

# run_ctest DIR [CTEST_ARGS...]: runs the built suite (or the part the arguments select).
run_ctest() {
  local dir=$1; shift
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  (cd "$dir" && ctest --output-on-failure -j "$test_jobs" "$@")
}

# failed_tests DIR: the names of the tests that failed in DIR's last run, one a line.
failed_tests() {
  local failed_list="$1/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$failed_list" ]; then
    cut -d: -f2- "$failed_list"
  else
    echo "(ctest failed without naming a test)"
  fi
}
