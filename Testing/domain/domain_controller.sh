#!/bin/bash
# A throwaway directory domain for the tests, kept entirely inside the folders it is given.
#
#   domain_controller.sh provision <folder>
#       provisions the domain "DRAVIKTEST" (draviktest.lan) into <folder>, for a controller on 127.0.0.2: its own
#       certificate authority and one server certificate that names both controllers, the test accounts (with 1,100
#       bulk ones), and DNS records for a second controller on 127.0.0.3 (a copy of the same database).
#   domain_controller.sh instance <provisioned folder> <folder> <address> <name>
#       copies the provisioned domain into <folder> as the controller <name> (dc1 or dc2) answering on <address>.
#
# The controller runs in the foreground with `samba -i -M single -s <folder>/etc/smb.conf`; SIGTERM stops it.
set -euo pipefail

REALM=DRAVIKTEST.LAN
DOMAIN=DRAVIKTEST
ADMIN_PASSWORD='Adm1n-Pass-42'
USER_PASSWORD='Domain-Pass-42'

wait_for_port() {
  for _ in $(seq 1 120); do
    (echo > "/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.25
  done
  echo "no answer on $1:$2" >&2
  return 1
}

provision() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$dir/run"
  : > "$dir/empty.conf"
  # Without -s on an empty file the provision copies the machine's smb.conf (and its DNS forwarder).
  samba-tool domain provision -s "$dir/empty.conf" --targetdir="$dir" --realm=$REALM --domain=$DOMAIN \
    --server-role=dc --dns-backend=SAMBA_INTERNAL --use-rfc2307 --host-ip=127.0.0.2 --host-name=dc1 \
    --adminpass="$ADMIN_PASSWORD" \
    --option="interfaces=127.0.0.2/8" --option="bind interfaces only=yes" --option="dns forwarder=" \
    --option="disable netbios=yes" \
    --option="server services=-s3fs -winbindd -nbt -wrepl -drepl -kcc -dnsupdate -ntp_signd" \
    --option="pid directory=$dir/run" --option="ncalrpc dir=$dir/run/ncalrpc" \
    --option="winbindd socket directory=$dir/run/winbindd" \
    --option="ntp signd socket directory=$dir/run/ntp_signd" --option="log file=$dir/log.%m" \
    > "$dir/provision.log" 2>&1

  # One server certificate for both controller names, from an authority of the test's own.
  local tls=$dir/private/tls
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/test-ca.key" -out "$tls/test-ca.pem" -days 30 \
    -subj /CN=draviktest-ca 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "$tls/test-key.pem" -out "$tls/test.csr" \
    -subj /CN=dc1.draviktest.lan 2>/dev/null
  printf 'subjectAltName=DNS:dc1.draviktest.lan,DNS:dc2.draviktest.lan\n' > "$tls/test.ext"
  openssl x509 -req -in "$tls/test.csr" -CA "$tls/test-ca.pem" -CAkey "$tls/test-ca.key" -CAcreateserial \
    -out "$tls/test-cert.pem" -days 30 -extfile "$tls/test.ext" 2>/dev/null
  chmod 600 "$tls/test-key.pem"
  sed -i "/^\[global\]/a\\\\ttls keyfile = $tls/test-key.pem\n\ttls certfile = $tls/test-cert.pem\n\ttls cafile = $tls/test-ca.pem" \
    "$dir/etc/smb.conf"

  if (echo > /dev/tcp/127.0.0.2/636) 2>/dev/null; then
    echo "another program listens on 127.0.0.2:636" >&2
    return 1
  fi
  samba -i -M single -s "$dir/etc/smb.conf" > "$dir/samba.out" 2>&1 &
  samba_pid=$!
  trap 'kill $samba_pid 2>/dev/null; wait $samba_pid 2>/dev/null || true' EXIT
  wait_for_port 127.0.0.2 636
  local admin=(-s "$dir/etc/smb.conf" -U "Administrator%$ADMIN_PASSWORD")
  # alice: the ordinary account; carol and dave: accounts the tests restrict; reader: the controller user.
  for user in alice carol dave erin reader; do
    samba-tool user create "$user" "$USER_PASSWORD" --given-name="${user^}" --surname=Test \
      -H ldap://127.0.0.2 "${admin[@]}" > /dev/null
  done
  samba-tool group add "Dravik Testers" -H ldap://127.0.0.2 "${admin[@]}" > /dev/null
  samba-tool group addmembers "Dravik Testers" alice -H ldap://127.0.0.2 "${admin[@]}" > /dev/null
  samba-tool dns add 127.0.0.2 draviktest.lan dc2 A 127.0.0.3 "${admin[@]}" > /dev/null
  # dc2 is the less preferred controller: a client picks dc1 while it answers.
  samba-tool dns add 127.0.0.2 _msdcs.draviktest.lan _ldap._tcp.dc SRV 'dc2.draviktest.lan 389 10 100' \
    "${admin[@]}" > /dev/null
  kill $samba_pid
  wait $samba_pid 2>/dev/null || true
  trap - EXIT
  # More users than one page of a list holds (1,000, a default controller's page size): bulk0000 to bulk1099,
  # disabled accounts without a password, added to the database directly (a few seconds, where a samba-tool call
  # for each would take a quarter of an hour).
  for i in $(seq -f %04g 0 1099); do
    printf 'dn: CN=bulk%s,CN=Users,DC=draviktest,DC=lan\nobjectClass: user\nsAMAccountName: bulk%s\n\n' "$i" "$i"
  done > "$dir/bulk.ldif"
  ldbadd -H "$dir/private/sam.ldb" "$dir/bulk.ldif" > /dev/null
  # The marker names this version of the provisioning, so that a folder an older one made is provisioned anew.
  touch "$dir/provisioned.2"
}

instance() {
  local from=$1 dir=$2 address=$3 name=$4
  rm -rf "$dir"
  cp -a "$from" "$dir"
  rm -rf "$dir/run" "$dir"/log.* "$dir/samba.out"
  mkdir -p "$dir/run"
  sed -i -e "s#$from#$dir#g" -e "s#^\(\s*interfaces = \).*#\1$address/8#" "$dir/etc/smb.conf"
  echo "$name" > "$dir/name"
}

case "${1:-}" in
provision) provision "$2" ;;
instance) instance "$2" "$3" "$4" "$5" ;;
*) echo "usage: $0 provision <folder> | instance <provisioned> <folder> <address> <name>" >&2; exit 2 ;;
esac
