# Reads a loopback capture (tcpdump -w) and tells, for each Access-Request sent to the RADIUS port, who could read
# the password in it: one line "request <Identifier>" followed by " clear" when the password's bytes are in the
# datagram as they are, " opens-with:<secret>" for each given secret that reveals it (RFC 2865 section 5.2), or
# " hidden" when none does.
#   radius_capture.py <capture> <port> <password> [<secret>...]
import hashlib
import struct
import sys


def reveal(hidden, secret, authenticator):
    clear, chain = b"", authenticator
    for at in range(0, len(hidden) - len(hidden) % 16, 16):
        block = hashlib.md5(secret + chain).digest()
        clear += bytes(a ^ b for a, b in zip(hidden[at:at + 16], block))
        chain = hidden[at:at + 16]
    return clear.rstrip(b"\0")


path, port, password, secrets = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), sys.argv[4:]
data = open(path, "rb").read()
order = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
link = struct.unpack(order + "I", data[20:24])[0]
# The link-layer header before the IP header: Ethernet, Linux cooked capture, Linux cooked capture v2.
skip = {1: 14, 113: 16, 276: 20}[link]
at = 24
while at + 16 <= len(data):
    length = struct.unpack(order + "I", data[at + 8:at + 12])[0]
    frame = data[at + 16:at + 16 + length]
    at += 16 + length
    ip = frame[skip:]
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
        continue
    udp = ip[(ip[0] & 15) * 4:]
    if struct.unpack(">H", udp[2:4])[0] != port:
        continue
    radius = udp[8:]
    if len(radius) < 20 or radius[0] != 1:
        continue
    line = "request %d" % radius[1]
    if password in radius:
        line += " clear"
    hidden = None
    attribute = 20
    while attribute + 2 <= len(radius) and radius[attribute + 1] >= 2:
        if radius[attribute] == 2:
            hidden = radius[attribute + 2:attribute + radius[attribute + 1]]
        attribute += radius[attribute + 1]
    opened = False
    for secret in secrets:
        if hidden is None:
            break
        if reveal(hidden, secret.encode(), radius[4:20]) == password:
            line += " opens-with:" + secret
            opened = True
    if "clear" not in line and not opened:
        line += " hidden"
    print(line)
