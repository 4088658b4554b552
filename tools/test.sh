#!/usr/bin/env bash
# Installs what the build and the tests need (only when something is missing), then configures, builds and runs
# every test: first the normal build, then the AddressSanitizer/UndefinedBehaviorSanitizer build.
# DRAVIK_SKIP_SANITIZE=1 runs the normal build only.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libsqlite3-dev
          libxml2-dev libidn2-dev libpam0g-dev libvterm-dev libcurl4-openssl-dev openssh-client
          python3-paramiko putty-tools zlib1g-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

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
fi
