// A client that stops reading while its window stays wide open: the server's output must not pile up without
// bound, and its producer must go on once the client reads again.

#include "Channel.h"
#include "InteropFixture.h"
#include "OutputGate.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace
{
using NonReadingClient = interop::InteropTest;

// The scripts' last step: the client reads the channel to its end, counting the bytes.
constexpr const char* kReadToTheEnd = R"(count = 0
while True:
    data = channel.recv(1 << 20)
    if not data:
        break
    count += len(data)
)";

std::size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The client grants a 1 GiB window, starts a program that makes 128 MiB of output, and reads nothing for three
// seconds; then it reads everything. While it does not read, the server (this process) may hold only a bounded
// part of that output: its growth in memory is sampled between the client's two marker files.
TEST_F(NonReadingClient, PausesTheProducerUntilTheClientReads)
{
    constexpr std::size_t kOutput = 128 << 20;
    std::string script = TestFolder() + "/stall.py";
    std::ofstream(script) << R"(import socket, sys, threading, time, paramiko
from paramiko.common import cMSG_CHANNEL_REQUEST
from paramiko.message import Message

class StallingSocket:
    """A socket whose reads wait while the client is stalled."""
    def __init__(self, sock):
        self.sock = sock
        self.reading = threading.Event()
        self.reading.set()
    def recv(self, n):
        self.reading.wait()
        return self.sock.recv(n)
    def __getattr__(self, name):
        return getattr(self.sock, name)

sock = StallingSocket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
transport = paramiko.Transport(sock, default_window_size=1 << 30)
transport.connect(username="tester", password="test")
channel = transport.open_session()
sock.reading.clear()
request = Message()
request.add_byte(cMSG_CHANNEL_REQUEST)
request.add_int(channel.remote_chanid)
request.add_string("exec")
request.add_boolean(False)
request.add_string("generate " + sys.argv[2])
transport._send_user_message(request)
open(sys.argv[3] + ".stalled", "w").close()
time.sleep(3)
open(sys.argv[3] + ".reading", "w").close()
sock.reading.set()
)" << kReadToTheEnd << R"(print(count, channel.recv_exit_status())
transport.close()
)";
    std::string marker = TestFolder() + "/stall";
    auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    unlink((marker + ".stalled").c_str());
    unlink((marker + ".reading").c_str());
    std::size_t before = ResidentBytes();
    std::atomic<std::size_t> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done && !exists(marker + ".reading"))
        {
            if (exists(marker + ".stalled"))
                peak = std::max(peak.load(), ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    CommandResult result = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_server.Port()) + " " +
                                          std::to_string(kOutput) + " " + marker, 120);
    done = true;
    sampler.join();
    EXPECT_EQ(result.output, std::to_string(kOutput) + " 0\n");
    EXPECT_LT(peak - before, kOutput / 2) << "the server held " << (peak - before) << " bytes for the client";
}

// Over loopback, a client that grants a 4 MiB window and reads nothing gets half of it and two packets, and
// nothing more until it grants window again; once it reads, every byte comes.
TEST_F(NonReadingClient, CloseByGetsHalfItsWindowAndTwoPacketsInFlight)
{
    constexpr std::size_t kOutput = 16 << 20;
    std::string script = TestFolder() + "/half.py";
    std::ofstream(script) << R"(import sys, time, paramiko
transport = paramiko.Transport(("127.0.0.1", int(sys.argv[1])))
transport.connect(username="tester", password="test")
channel = transport.open_session(window_size=4 << 20, max_packet_size=32768)
channel.exec_command("generate " + sys.argv[2])
# What arrived, once nothing more has come for a second.
held, since = -1, time.time()
while time.time() - since < 1:
    time.sleep(0.05)
    if len(channel.in_buffer) != held:
        held, since = len(channel.in_buffer), time.time()
)" << kReadToTheEnd << R"(print(held, count, channel.recv_exit_status())
transport.close()
)";
    CommandResult result =
        RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_server.Port()) + " " +
                       std::to_string(kOutput),
                   120);
    EXPECT_EQ(result.output, std::to_string((2 << 20) + 2 * 32768) + " " + std::to_string(kOutput) + " 0\n");
}

// The part of a window in use, by the connection's shortest round trip.
TEST(WindowInUse, HalfAndTwoPacketsOnlyWhereItStillAllowsAGibibytePerSecond)
{
    struct Case
    {
        DWORD roundTrip;
        DWORD window;
        DWORD maxPacket;
        DWORD inUse;
    } cases[] = {
        {20, 2 << 20, 32768, (1 << 20) + 65536},                 // loopback
        {1000, 2 << 20, 32768, (1 << 20) + 65536},               // a millisecond still runs at over 1 GiB/s
        {1100, 2 << 20, 32768, 2 << 20},                         // beyond: the whole window
        {50000, 16 << 20, 32768, 16 << 20},                      // far off
        {SSH2::ServerTransportEngine::kUnknownRoundTrip, 2 << 20, 32768, 2 << 20},
        {20, 131072, 32768, 131072},                             // half and two packets would be all of it
        {20, 0, 32768, 0},
        {20, 0xFFFFFFFF, 32768, 0x7FFFFFFFu + 65536},
    };
    for (const Case& c : cases)
    {
        SSH2::OutputGate gate;
        gate.Attach([] { return std::size_t(0); }, c.roundTrip);
        EXPECT_EQ(c.inUse, gate.WindowToUse(c.window, c.maxPacket)) << c.roundTrip << " " << c.window;
    }
    SSH2::OutputGate unattached;
    EXPECT_EQ(DWORD(2 << 20), unattached.WindowToUse(2 << 20, 32768));
}
}

namespace
{
// An SFTP client that sends requests and does not read the answers (its 64 KiB window stays closed): once the
// subsystem's answers wait in bulk, the client gets no more window for requests. When it reads the answers, it
// may send the rest, and every request is answered.
TEST_F(NonReadingClient, StopsTakingRequestsWhoseAnswersCannotLeave)
{
    std::string script = TestFolder() + "/flood.py";
    std::ofstream(script) << R"(import socket, struct, sys, threading, paramiko
transport = paramiko.Transport(("127.0.0.1", int(sys.argv[1])), default_window_size=1 << 16)
transport.connect(username="tester", password="test")
channel = transport.open_session()
channel.invoke_subsystem("sftp")
channel.sendall(struct.pack(">IBI", 5, 1, 3))
length = struct.unpack(">I", channel.recv(4))[0]
while length > 0:
    length -= len(channel.recv(length))
# REALPATH of a 1000-byte path (1013 bytes), answered by a NAME that holds it twice (2027 bytes).
path = b"p" * 1000
count = (16 << 20) // 1013
data = (struct.pack(">IBII", 9 + len(path), 16, 7, len(path)) + path) * count
channel.settimeout(2)
sent = 0
try:
    while sent < len(data):
        sent += channel.send(data[sent:sent + 65536])
except socket.timeout:
    pass
print("held" if sent < len(data) // 2 else "flooded")
received = [0]
def drain():
    while received[0] < count * 2027:
        piece = channel.recv(1 << 20)
        if not piece:
            break
        received[0] += len(piece)
# The reader waits as long as the answers take: the time-out of the first phase is gone before it starts.
channel.settimeout(None)
reader = threading.Thread(target=drain)
reader.start()
channel.sendall(data[sent:])
reader.join()
print("answered" if received[0] == count * 2027 else "lost %d" % (count * 2027 - received[0]))
transport.close()
)";
    CommandResult result = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_server.Port()), 120);
    EXPECT_EQ(result.output, "held\nanswered\n");
}
}
