# A publickey logon with an X.509 certificate ("x509v3-sign-rsa": the key blob is the DER certificate, the
# signature the plain "ssh-rsa" form over SHA-1), on paramiko, which has no such key of its own.
# Usage: x509_logon.py PORT USER KEY.pem CERT.pem [retry|query]
# Prints "ok" or the exception's name; with "retry", a wrong password comes first on the same connection; with
# "query", the request asks only whether the certificate would do and "pk_ok" comes first when the server's PK_OK
# names it.
import sys

import paramiko
from paramiko.common import MSG_SERVICE_ACCEPT, MSG_USERAUTH_INFO_REQUEST, cMSG_USERAUTH_REQUEST
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from paramiko.message import Message


class X509RsaKey(paramiko.RSAKey):
    def __init__(self, key_file, certificate_file):
        super().__init__(filename=key_file)
        with open(certificate_file, "rb") as f:
            certificate = x509.load_pem_x509_certificate(f.read())
        self.der = certificate.public_bytes(serialization.Encoding.DER)

    def get_name(self):
        return "x509v3-sign-rsa"

    def asbytes(self):
        return self.der

    def sign_ssh_data(self, data, algorithm=None):
        signature = self.key.sign(data, padding.PKCS1v15(), hashes.SHA1())
        m = Message()
        m.add_string("ssh-rsa")
        m.add_string(signature)
        return m


# paramiko would turn any name holding "rsa" into an rsa-sha2 algorithm.
paramiko.auth_handler.AuthHandler._finalize_pubkey_algorithm = lambda self, key_type: key_type

def send_query(handler, m):
    if m.get_text() != "ssh-userauth":
        return
    q = Message()
    q.add_byte(cMSG_USERAUTH_REQUEST)
    q.add_string(handler.username)
    q.add_string("ssh-connection")
    q.add_string("publickey")
    q.add_boolean(False)
    q.add_string(handler.private_key.get_name())
    q.add_string(handler.private_key.asbytes())
    handler.transport._send_message(q)


# Message 60 answers a query with PK_OK; the logon itself stays unfinished.
def read_pk_ok(handler, m):
    named = m.get_text() == handler.private_key.get_name() and m.get_binary() == handler.private_key.asbytes()
    print("pk_ok" if named else "pk_ok for another key")
    handler.auth_event.set()


if len(sys.argv) > 5 and sys.argv[5] == "query":
    paramiko.auth_handler.AuthHandler._client_handler_table[MSG_SERVICE_ACCEPT] = send_query
    paramiko.auth_handler.AuthHandler._client_handler_table[MSG_USERAUTH_INFO_REQUEST] = read_pk_ok

port, user, key_file, certificate_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
transport = paramiko.Transport(("127.0.0.1", port))
transport.start_client(timeout=10)
try:
    if len(sys.argv) > 5 and sys.argv[5] == "retry":
        try:
            transport.auth_password(user, "not the password")
        except paramiko.AuthenticationException:
            pass
    transport.auth_publickey(user, X509RsaKey(key_file, certificate_file))
    print("ok" if transport.is_authenticated() else "not authenticated")
except Exception as e:
    print(type(e).__name__)
transport.close()
