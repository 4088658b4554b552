# Sends the server every kind of text it logs, each 200,000 characters long and some holding a NUL: before key
# exchange from a raw socket (a KEXINIT whose lists match nothing, a DISCONNECT's description), then through
# paramiko's transport (method names, channel types, subsystem names, a channel request's name, a command), and an
# SFTP path of 5,000 characters. Each long text is one letter repeated, so that the log's lines can be searched for
# it. Prints one line per step.
#   hostile_texts.py <port> <user> <password>
import logging
import socket
import struct
import sys
import threading

import paramiko
from paramiko.common import cMSG_CHANNEL_REQUEST, cMSG_USERAUTH_REQUEST
from paramiko.message import Message

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
LONG = 200000
# paramiko's own report of each refused channel would mix with what this script prints.
logging.disable(logging.CRITICAL)


def string(data):
    return struct.pack(">I", len(data)) + data


# A packet before key exchange: no cipher, no MAC, at least four bytes of padding to a multiple of eight.
def plain_packet(payload):
    padding = 8 - (len(payload) + 5) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", len(payload) + 1 + padding, padding) + payload + bytes(padding)


# Sends the version line and the packet, and reads until the server closes the connection.
def raw(packet):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as connection:
        connection.sendall(b"SSH-2.0-hostile_texts\r\n" + packet)
        try:
            while connection.recv(65536):
                pass
        except OSError:
            pass


lists = [b"k" * LONG, b"no-such-host-key", b"no-such-cipher", b"no-such-cipher", b"no-such-mac", b"no-such-mac",
         b"no-such-compression", b"no-such-compression", b"", b""]
raw(plain_packet(bytes([20]) + bytes(16) + b"".join(string(item) for item in lists) + bytes(5)))
print("kexinit")
raw(plain_packet(bytes([1]) + struct.pack(">I", 11) + string(b"d" * LONG) + string(b"")))
print("disconnect")

# Method names: the "none" request has the service accepted, then each raw request waits for its failure, which
# paramiko's authentication handler reports through its event.
transport = paramiko.Transport(("127.0.0.1", port))
transport.start_client(timeout=60)
try:
    transport.auth_none(user)
except paramiko.BadAuthenticationType:
    pass
refused = 0
for method in ["q" * LONG, "meth\0od"]:
    answered = threading.Event()
    transport.auth_handler.auth_event = answered
    message = Message()
    message.add_byte(cMSG_USERAUTH_REQUEST)
    message.add_string(user)
    message.add_string("ssh-connection")
    message.add_string(method)
    transport._send_message(message)
    refused += answered.wait(60) and not transport.is_authenticated()
if refused == 2:
    print("methods")
transport.close()

transport = paramiko.Transport(("127.0.0.1", port))
transport.start_client(timeout=60)
transport.auth_password(user, password)
for kind in ["c" * LONG, "chan\0nul"]:
    try:
        transport.open_channel(kind, timeout=60)
    except paramiko.ChannelException:
        print("channel type")
# A failed request closes paramiko's channel: each request has a channel of its own.
for name in ["s" * LONG, "sub\0sys"]:
    try:
        transport.open_session(timeout=60).invoke_subsystem(name)
    except paramiko.SSHException:
        print("subsystem")
channel = transport.open_session(timeout=60)
message = Message()
message.add_byte(cMSG_CHANNEL_REQUEST)
message.add_int(channel.remote_chanid)
message.add_string("r" * LONG)
message.add_boolean(False)
transport._send_user_message(message)
print("request")
try:
    transport.open_session(timeout=60).exec_command("e" * LONG)
except paramiko.SSHException:
    print("command")
# A path longer than any the system opens.
sftp = paramiko.SFTPClient.from_transport(transport)
try:
    sftp.mkdir("p" * 5000)
except IOError:
    print("path")
transport.close()
