#!/usr/bin/env bash
# Runs the server in the foreground on the console, for trying it out: installs what is missing, builds, writes
# the "dravik" PAM service file when the machine has none, stores the port in the configuration and starts
# "Dravik -emulate" with the service already started. "exit" (or Ctrl+C) stops it cleanly.
#
#   bash tools/run.sh [PORT]      (default 2222)
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-2222}

source tools/packages.sh
install_missing_packages

cmake -S . -B build -G Ninja > /dev/null
cmake --build build -j "$(nproc)" --target Dravik DravikPort DravikPlugins Scraper mailrun skiff \
  who selfid DravikManagementProvider

if [ ! -e /etc/pam.d/dravik ]; then
  install -m 0644 Dravik/Server/program/dravik.pam /etc/pam.d/dravik
fi

build/Dravik/Server/DravikPort "$port"
# The session class for who and the monitor, as an installation registers it.
build/Platform/wbemregister build/Dravik/Server/Session.def build/Dravik/Server/DravikManagementProvider.so
DRAVIK_START_AT_ONCE=1 exec build/Dravik/Server/Dravik -emulate
