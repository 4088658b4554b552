# The Debian packages that the build, the tests and the run command need, and the step that installs the missing
# ones. Sourced by tools/test.sh, tools/load.sh and tools/run.sh.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libsqlite3-dev
          libxml2-dev libidn2-dev libpam0g-dev libpam-modules libvterm-dev libncurses-dev ncurses-term
          libcurl4-openssl-dev openssh-client vim less
          python3-paramiko python3-asyncssh putty-tools zlib1g-dev openssh-server clang libclang-rt-14-dev acl
          libnss-wrapper openssl tmux libxml2-utils lftp curl freeradius freeradius-utils python3-pyrad python3-aiosmtpd
          qtbase5-dev libxcb1-dev xvfb xauth fonts-dejavu-core faketime gdb psmisc tcpdump stress-ng
          git libldap-dev sshfs rclone)
# Installed without their recommendations: the directory domain controller the tests run in temporary folders
# (its recommended packages would add a domain logon module to the machine's PAM stack).
bare_packages=(samba-ad-dc samba-ad-provision samba-common-bin ldb-tools krb5-user ldap-utils bind9-dnsutils)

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
    apt-get update -qq
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
  if [ ${#bare[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${bare[@]}"
  fi
}
