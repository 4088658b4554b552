# Connections that are each refused once, for the log tests and the flood benchmark: each exchanges keys for real
# (ECDH on P-256, aes128-ctr and hmac-sha2-256, the server's host key taken unchecked), asks for the
# user-authentication service, asks for "none" under a name of its own and leaves once it is refused, with no
# thread and nothing else computed, so that one process makes hundreds a second. The names are "NAME-N" padded with
# "x" to LENGTH characters.
#
#     refusal_flood.py PORT COUNT PROCESSES NAME LENGTH
#
# Prints "refused R failed F": connections refused as asked, and those that ended otherwise.
import hashlib, hmac, os, socket, struct, sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

PORT, COUNT, PROCESSES, NAME, LENGTH = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4],
                                        int(sys.argv[5]))
IDENTIFICATION = b"SSH-2.0-refusal"


def string(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack(">I", len(data)) + data


def mpint(value):
    data = value.to_bytes((value.bit_length() + 8) // 8, "big")
    return string(data)


def name_list(*names):
    return string(",".join(names))


KEXINIT = (b"\x14" + os.urandom(16) + name_list("ecdh-sha2-nistp256")
           + name_list("rsa-sha2-256", "rsa-sha2-512", "ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519")
           + name_list("aes128-ctr") * 2 + name_list("hmac-sha2-256") * 2 + name_list("none") * 2
           + name_list() * 2 + b"\x00" + bytes(4))


class Connection:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), 60)
        self.buffer = b""
        self.sent = self.received = 0
        self.encrypt = self.decrypt = self.mac_key = None

    def read(self, count):
        while len(self.buffer) < count:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buffer += data
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def line(self):
        while b"\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def send(self, payload):
        block = 16 if self.encrypt else 8
        padding = block - (5 + len(payload)) % block
        if padding < 4:
            padding += block
        packet = struct.pack(">IB", 1 + len(payload) + padding, padding) + payload + os.urandom(padding)
        if self.encrypt:
            mac = hmac.new(self.mac_key, struct.pack(">I", self.sent) + packet, hashlib.sha256).digest()
            packet = self.encrypt.update(packet) + mac
        self.sock.sendall(packet)
        self.sent += 1

    def receive(self):
        if self.decrypt:
            first = self.decrypt.update(self.read(16))
            length = struct.unpack(">I", first[:4])[0]
            rest = self.decrypt.update(self.read(length + 4 - 16))
            self.read(32)
            packet = first + rest
        else:
            head = self.read(5)
            packet = head + self.read(struct.unpack(">I", head[:4])[0] - 1)
        self.received += 1
        return packet[5:len(packet) - packet[4]]


def take_string(data, at):
    length = struct.unpack(">I", data[at:at + 4])[0]
    return data[at + 4:at + 4 + length], at + 4 + length


def refused_once(name):
    c = Connection()
    try:
        c.sock.sendall(IDENTIFICATION + b"\r\n")
        server_identification = c.line()
        while not server_identification.startswith(b"SSH-"):
            server_identification = c.line()
        key = ec.generate_private_key(ec.SECP256R1())
        ours = key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
        c.send(KEXINIT)
        c.send(b"\x1e" + string(ours))
        server_kexinit = c.receive()
        while server_kexinit[0] != 20:
            server_kexinit = c.receive()
        reply = c.receive()
        host_key, at = take_string(reply, 1)
        theirs, at = take_string(reply, at)
        shared = int.from_bytes(key.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(
            ec.SECP256R1(), theirs)), "big")
        exchange_hash = hashlib.sha256(string(IDENTIFICATION) + string(server_identification) + string(KEXINIT)
                                       + string(server_kexinit) + string(host_key) + string(ours) + string(theirs)
                                       + mpint(shared)).digest()

        def derive(letter):
            return hashlib.sha256(mpint(shared) + exchange_hash + letter + exchange_hash).digest()

        c.send(b"\x15")
        if c.receive()[0] != 21:
            return False
        c.encrypt = Cipher(algorithms.AES(derive(b"C")[:16]), modes.CTR(derive(b"A")[:16])).encryptor()
        c.decrypt = Cipher(algorithms.AES(derive(b"D")[:16]), modes.CTR(derive(b"B")[:16])).decryptor()
        c.mac_key = derive(b"E")
        c.send(b"\x05" + string("ssh-userauth"))
        c.send(b"\x32" + string(name) + string("ssh-connection") + string("none"))
        while True:
            message = c.receive()[0]
            if message == 51:
                return True
            if message not in (5, 6, 7, 53):
                return False
    finally:
        c.sock.close()


def run(first, count):
    refused = failed = 0
    for i in range(first, first + count):
        name = "%s-%d" % (NAME, i)
        try:
            ok = refused_once(name + "x" * max(0, LENGTH - len(name)))
        except (OSError, EOFError, ValueError):
            ok = False
        refused += ok
        failed += not ok
    return refused, failed


readers = []
for p in range(PROCESSES):
    first, share = COUNT * p // PROCESSES, COUNT * (p + 1) // PROCESSES - COUNT * p // PROCESSES
    read, write = os.pipe()
    if os.fork() == 0:
        os.close(read)
        os.write(write, ("%d %d" % run(first, share)).encode())
        os._exit(0)
    os.close(write)
    readers.append(read)
totals = [0, 0]
for read in readers:
    parts = os.read(read, 64).split()
    for i, part in enumerate(parts):
        totals[i] += int(part)
    os.close(read)
    os.wait()
print("refused %d failed %d" % tuple(totals), flush=True)
