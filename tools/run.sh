#!/usr/bin/env bash
# Runs the server in the foreground on the console, for trying it out: installs what is missing, builds, writes
# the "dravik" PAM service file when the machine has none, stores the port in the configuration and starts
# "Dravik -emulate" with the service already started. "exit", Ctrl+C, SIGTERM, SIGHUP, a terminal that goes away and
# the end of the console's input each stop it cleanly; on a console with nothing to read (< /dev/null) it serves
# until a signal stops it.
#
#   bash tools/run.sh [PORT]      (default 2222)
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-2222}

# The server starts programs of its folder as the accounts that log on (a terminal's); a folder on the way that not
# every account may enter (root's home folder, mode 0700) stops them. The build is then installed into a folder
# they can reach, and the server runs from there.
server=build/Dravik/Server
register=build/Platform/wbemregister
closed=""
folder=$PWD
while [ "$folder" != / ]; do
  if [ -z "$(find "$folder" -maxdepth 0 -perm -o+x)" ]; then
    closed=$folder
  fi
  folder=$(dirname "$folder")
done
if [ -n "$closed" ]; then
  server=${DRAVIK_RUN_FOLDER:-/opt/dravik-run}
  register=$server/wbemregister
  echo "Other accounts may not enter $closed, so the server runs from an installation of the build in $server" \
       "(its log, host key and key folders are there; DRAVIK_RUN_FOLDER names another folder)."
fi

source tools/packages.sh
install_missing_packages

cmake -S . -B build -G Ninja > /dev/null
if [ -n "$closed" ]; then
  cmake --build build -j "$(nproc)" --target DravikInstallation
  cmake --install build --prefix "$server" > /dev/null
else
  cmake --build build -j "$(nproc)" --target Dravik DravikPort DravikPlugins Scraper mailrun skiff \
    who selfid DravikManagementProvider
fi

if [ ! -e /etc/pam.d/dravik ]; then
  install -m 0644 Dravik/Server/program/dravik.pam /etc/pam.d/dravik
fi

"$server"/DravikPort "$port"
# The session class for who and the monitor, as an installation registers it.
"$register" "$server"/Session.def "$server"/DravikManagementProvider.so
DRAVIK_START_AT_ONCE=1 exec "$server"/Dravik -emulate
