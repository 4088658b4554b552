#pragma once
// The part that the paramiko clients of the built-in subsystems share, put in front of each client's own module:
// s() and u32() frame strings and numbers; a FramedSubsystem opens a channel on the named subsystem, frame()
// sends one uint32-framed packet and packet() reads the next one's body, or None when the server closed the
// channel.
constexpr char kFramedSubsystemClient[] = R"(import struct, paramiko
def s(b):
    if isinstance(b, str): b = b.encode()
    return struct.pack('>I', len(b)) + b
def u32(n): return struct.pack('>I', n)
class FramedSubsystem:
    def __init__(self, client, name):
        self.ch = client.get_transport().open_session()
        self.ch.invoke_subsystem(name)
        self.ch.settimeout(20)
    def raw(self, data): self.ch.sendall(data)
    def frame(self, payload): self.raw(u32(len(payload)) + payload)
    def exact(self, n):
        data = b''
        while len(data) < n:
            got = self.ch.recv(n - len(data))
            if not got: return None
            data += got
        return data
    def packet(self):
        head = self.exact(4)
        if head is None: return None
        return self.exact(struct.unpack('>I', head)[0])
)";
