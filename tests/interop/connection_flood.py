# Connections that cost their maker nothing, for the tests and the flood benchmark: each sends fixed bytes and
# computes nothing. A "kex" connection sends its identification line, a KEXINIT, a fixed ECDH point (the P-256
# generator) and NEWKEYS at once, so that the server completes a key exchange whose keys the client never learns;
# a "version" connection sends its identification line alone. The steps, given as arguments, run in order:
#   kex:SOURCE:COUNT               COUNT kex connections from SOURCE: an address, or FIRST+N for N addresses from
#                                  FIRST up, one connection from each in turn
#   version:SOURCE:RATE:SECONDS    version connections from SOURCE at RATE a second for SECONDS
#   wave:FIRST:RATE:PATH           kex connections at RATE a second, each from the next address from FIRST up,
#                                  until the file exists
#   settle:MOST                    until every connection has had its answer (the server's NEWKEYS, or its
#                                  identification line) or been closed, and at most MOST are open (@PATH: the
#                                  number the file holds)
#   wait:SECONDS                   reads the answers for that long
#   report                         prints "open" and SOURCE=COUNT for each source, in the order of first use
#   reconnect:RATE                 from then on a kex connection that the server closes is made again from its
#                                  source, at most RATE a second
#   touch:PATH, await:PATH         makes the file, or waits for it to exist
# Between steps and while waiting, every connection's answers are read as they come. At the end it prints
# "made M ended E refused R": connections made, closed by the server after its identification line, and closed
# before it.
#
#     connection_flood.py PORT STEP...
import errno, ipaddress, os, resource, selectors, socket, struct, sys, time

PORT = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def packet(payload):
    padding = 8 - (5 + len(payload)) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", 1 + len(payload) + padding, padding) + payload + bytes(padding)


def name_list(*names):
    text = ",".join(names).encode()
    return struct.pack(">I", len(text)) + text


IDENTIFICATION = b"SSH-2.0-flood\r\n"
KEXINIT = packet(b"\x14" + bytes(16) + name_list("ecdh-sha2-nistp256")
                 + name_list("rsa-sha2-256", "rsa-sha2-512", "ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519")
                 + name_list("aes128-ctr") * 2 + name_list("hmac-sha2-256") * 2 + name_list("none") * 2
                 + name_list() * 2 + b"\x00" + bytes(4))
GENERATOR = bytes.fromhex("04"
                          "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                          "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")
KEX_BYTES = IDENTIFICATION + KEXINIT + packet(b"\x1e" + struct.pack(">I", len(GENERATOR)) + GENERATOR) \
    + packet(b"\x15")

selector = selectors.DefaultSelector()
connections = {}
sources = []
open_by_source = {}
counts = {"made": 0, "ended": 0, "refused": 0}
reconnect = {"rate": 0, "due": [], "next": 0.0}


class Connection:
    def __init__(self, kind, source, sock):
        self.kind, self.source, self.sock = kind, source, sock
        self.data, self.greeted, self.answered = b"", False, False

    def take(self, data):
        if self.answered:
            return
        self.data += data
        if not self.greeted:
            end = self.data.find(b"\r\n")
            if end < 0:
                return
            self.greeted = True
            self.data = self.data[end + 2:]
            if self.kind == "version":
                self.answered, self.data = True, b""
                return
        # The server's packets up to its NEWKEYS are in the clear: their types are read, nothing is computed.
        while len(self.data) >= 6:
            length = struct.unpack(">I", self.data[:4])[0]
            if len(self.data) < 4 + length:
                return
            kind = self.data[5]
            self.data = self.data[4 + length:]
            if kind == 21:
                self.answered, self.data = True, b""
                return


def connect(kind, source):
    if source not in open_by_source:
        sources.append(source)
        open_by_source[source] = 0
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=60, source_address=(source, 0))
    sock.sendall(KEX_BYTES if kind == "kex" else IDENTIFICATION)
    sock.setblocking(False)
    connection = Connection(kind, source, sock)
    connections[sock.fileno()] = connection
    selector.register(sock, selectors.EVENT_READ, connection)
    open_by_source[source] += 1
    counts["made"] += 1


def closed(connection):
    selector.unregister(connection.sock)
    del connections[connection.sock.fileno()]
    connection.sock.close()
    open_by_source[connection.source] -= 1
    counts["ended" if connection.greeted else "refused"] += 1
    if connection.kind == "kex" and reconnect["rate"]:
        reconnect["due"].append(connection.source)


def pump(seconds):
    """Reads what has come, for the time given (0: what is there now), and makes the reconnections due."""
    until = time.monotonic() + seconds
    while True:
        for key, _ in selector.select(max(0, min(0.05, until - time.monotonic()))):
            connection = key.data
            try:
                data = connection.sock.recv(65536)
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    continue
                data = b""
            if data:
                connection.take(data)
            else:
                closed(connection)
        now = time.monotonic()
        while reconnect["due"] and now >= reconnect["next"]:
            connect("kex", reconnect["due"].pop(0))
            reconnect["next"] = max(reconnect["next"], now - 1) + 1.0 / reconnect["rate"]
        if time.monotonic() >= until:
            return


def addresses(text):
    if "+" not in text:
        return [text]
    first, count = text.split("+")
    start = ipaddress.IPv4Address(first)
    return [str(start + i) for i in range(int(count))]


for step in sys.argv[2:]:
    name, _, rest = step.partition(":")
    if name == "kex":
        source, count = rest.rsplit(":", 1)
        spread = addresses(source)
        for i in range(int(count)):
            connect("kex", spread[i % len(spread)])
            if i % 16 == 15:
                pump(0)
    elif name == "version":
        source, rate, seconds = rest.split(":")
        start, made = time.monotonic(), 0
        while time.monotonic() - start < float(seconds):
            due = start + made / float(rate)
            pump(max(0, due - time.monotonic()))
            connect("version", source)
            made += 1
    elif name == "wave":
        first, rate, until = rest.split(":", 2)
        start, made = time.monotonic(), 0
        while not os.path.exists(until):
            due = start + made / float(rate)
            pump(max(0, due - time.monotonic()))
            connect("kex", str(ipaddress.IPv4Address(first) + made))
            made += 1
    elif name == "settle":
        most = int(open(rest[1:]).read()) if rest.startswith("@") else int(rest)
        while any(not c.answered for c in connections.values()) or len(connections) > most:
            pump(0.1)
    elif name == "report":
        pump(0)
        print("open " + " ".join("%s=%d" % (s, open_by_source[s]) for s in sources), flush=True)
    elif name == "wait":
        pump(float(rest))
    elif name == "reconnect":
        reconnect["rate"] = float(rest)
    elif name == "touch":
        open(rest, "w").close()
    elif name == "await":
        while not os.path.exists(rest):
            pump(0.1)
    else:
        sys.exit("unknown step " + step)
print("made %(made)d ended %(ended)d refused %(refused)d" % counts, flush=True)
