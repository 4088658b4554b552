#!/bin/sh
# A test certification authority and client certificates made by openssl in the current folder.
#   make_certificates.sh ca                  ca.key, ca.pem (self-signed) and an empty revocation database
#   make_certificates.sh client NAME UPN     NAME.key (PKCS #1 RSA) and NAME.pem, with the UPN in subjectAltName
#   make_certificates.sh revoke NAME         NAME.pem revoked, crl.pem written anew
set -e
case "$1" in
ca)
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=Dravik Test CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    : > index.txt
    echo 1000 > crlnumber
    printf '[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\ncrlnumber = crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n' > ca.cnf
    openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl.pem 2>/dev/null
    ;;
client)
    openssl genrsa -traditional -out "$2.key" 2048 2>/dev/null
    openssl req -new -key "$2.key" -subj "/CN=$2" -out "$2.csr"
    printf 'subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:%s\n' "$3" > "$2.ext"
    openssl x509 -req -in "$2.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile "$2.ext" \
        -out "$2.pem" 2>/dev/null
    ;;
revoke)
    openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke "$2.pem" 2>/dev/null
    openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl.pem 2>/dev/null
    ;;
esac
