# The Debian packages that the build, the tests and the run command need, and the step that installs the missing
# ones. Sourced by tools/test.sh, tools/load.sh and tools/run.sh.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libsqlite3-dev
          libxml2-dev libidn2-dev libpam0g-dev libpam-modules libvterm-dev libncurses-dev ncurses-term
          libcurl4-openssl-dev openssh-client vim less
          python3-paramiko python3-asyncssh putty-tools zlib1g-dev openssh-server clang libclang-rt-14-dev acl
          libnss-wrapper openssl tmux libxml2-utils lftp curl freeradius freeradius-utils python3-pyrad python3-aiosmtpd
          qtbase5-dev libxcb1-dev xvfb xauth fonts-dejavu-core faketime gdb psmisc tcpdump stress-ng
          git libldap-dev sshfs rclone nmap)
# Installed without their recommendations: the directory domain controller the tests run in temporary folders
# (its recommended packages would add a domain logon module to the machine's PAM stack).
bare_packages=(samba-ad-dc samba-ad-provision samba-common-bin ldb-tools krb5-user ldap-utils bind9-dnsutils)

# How long a package step waits for the package manager's locks that another program holds (a fresh machine's
# first-boot upgrades, another apt-get) before it gives up, in seconds.
package_lock_wait=600

# apt-get with its arguments, waiting up to package_lock_wait seconds in all for the locks: dpkg's through apt's own
# wait (DPkg::Lock::Timeout), the package lists' (which apt-get update takes at once or fails on) by trying again.
# Its output shows as it comes; the exit code is apt-get's last.
apt_get_waiting() {
  local deadline=$((SECONDS + package_lock_wait)) said=0 log status
  log=$(mktemp)
  while :; do
    status=0
    apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" 2>&1 | tee "$log" ||
      status=${PIPESTATUS[0]}
    if [ "$status" -eq 0 ] || ! grep -q "Could not get lock" "$log"; then
      break
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "The package manager's lock was still held after ${package_lock_wait} s: run this again once the" \
           "other program is done." >&2
      break
    fi
    if [ $said -eq 0 ]; then
      echo "Another program holds the package manager's lock: waiting for it, up to ${package_lock_wait} s."
      said=1
    fi
    sleep 2
  done
  rm -f "$log"
  return "$status"
}

install_missing_packages() {
  local missing=() bare=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  for p in "${bare_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || bare+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ] || [ ${#bare[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]} ${bare[*]}"
    apt_get_waiting update -qq || return
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt_get_waiting install -y -qq "${missing[@]}" || return
  fi
  if [ ${#bare[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt_get_waiting install -y -qq --no-install-recommends "${bare[@]}" || return
  fi
}
