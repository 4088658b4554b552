# A RADIUS server that misbehaves on purpose, for the keyboard-interactive tests. It records every datagram it
# receives ("request <Identifier> <hex>") in the log file and answers as the mode says; pyrad signs the answers.
#   radius_scripted_server.py <port> <secret> <mode> <log>
# accept: an Access-Accept; silence: nothing; challenge-without-state: a challenge with a Reply-Message only;
# other-port: an Accept from another port first, then the genuine one; forged: an Accept signed with another
# secret first, then the genuine one; malformed: broken datagrams first, then the genuine Accept; late: the first
# request is answered after three seconds (a second after a two-second wait gave up, and soon enough for the request
# queued behind it), the others at once; gather:N: nothing until N requests wait, then an Accept for each;
# slow:PASSWORD: each request answered a second after it came, an Accept for the password and a Reject otherwise.
# Each request line ends with "from <the sender's port>".
import hashlib
import heapq
import itertools
import select
import socket
import sys
import time

from pyrad.packet import AuthPacket

port, secret, mode, log = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3], sys.argv[4]
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", port))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
out = open(log, "a", buffering=1)
out.write("ready\n")


def answer(request, code, attributes=(), key=secret):
    reply = AuthPacket(code=code, id=request[1], secret=key, authenticator=request[4:20])
    for kind, value in attributes:
        reply[kind] = [value]
    return reply.ReplyPacket()


def with_length(packet, length):
    return packet[:2] + length.to_bytes(2, "big") + packet[4:]


def receive():
    request, peer = server.recvfrom(4096)
    out.write("request %d %s from %d\n" % (request[1], request.hex(), peer[1]))
    return request, peer


def password_of(request):
    """The User-Password revealed with the secret (RFC 2865 section 5.2)."""
    at = 20
    while at < len(request) and request[at] != 2:
        at += request[at + 1]
    hidden, chain, clear = request[at + 2:at + request[at + 1]], request[4:20], b""
    for block in range(0, len(hidden), 16):
        key = hashlib.md5(secret + chain).digest()
        chain = hidden[block:block + 16]
        clear += bytes(a ^ b for a, b in zip(chain, key))
    return clear.rstrip(b"\0")


if mode.startswith("gather:"):
    count, held = int(mode.split(":")[1]), []
    while True:
        held.append(receive())
        if len(held) >= count:
            for request, peer in held:
                server.sendto(answer(request, 2), peer)
            held = []
elif mode.startswith("slow:"):
    right, due, order = mode.split(":", 1)[1].encode(), [], itertools.count()
    while True:
        ready, _, _ = select.select([server], [], [], max(0, due[0][0] - time.monotonic()) if due else None)
        if ready:
            request, peer = receive()
            code = 2 if password_of(request) == right else 3
            heapq.heappush(due, (time.monotonic() + 1, next(order), answer(request, code), peer))
        while due and due[0][0] <= time.monotonic():
            _, _, reply, peer = heapq.heappop(due)
            server.sendto(reply, peer)

received = 0
while True:
    request, peer = receive()
    received += 1
    accept = answer(request, 2)
    if mode == "silence":
        continue
    if mode == "challenge-without-state":
        server.sendto(answer(request, 11, [(18, b"Token code: ")]), peer)
        continue
    if mode == "other-port":
        other.sendto(accept, peer)
    elif mode == "forged":
        server.sendto(answer(request, 2, key=b"not the secret"), peer)
    elif mode == "malformed":
        reply = answer(request, 2, [(18, b"hello")])
        for broken in (reply[:19],  # shorter than a header
                       with_length(reply, 19),  # Length below 20
                       with_length(reply, len(reply) + 1),  # Length past the datagram
                       reply[:21] + b"\x09" + reply[22:],  # attribute past the Length
                       reply[:21] + b"\x00" + reply[22:]):  # attribute of length 0
            server.sendto(broken, peer)
    elif mode == "late" and received == 1:
        time.sleep(3)
    time.sleep(0.3)
    server.sendto(accept, peer)
