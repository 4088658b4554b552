// Data the server relays from a socket or a pipe arrives whole and in order, however many streams run at once and
// however the client's window opens and closes: OpenSSH's dynamic and local forwards under a crowd of curl fetches,
// and every kind of channel the server fills by reading (forwards both ways, the agent, a program's output, an
// SFTP download) under a paramiko client with the smallest window that stops reading now and then. A stream ended
// in one direction keeps the other, and a target slow to read gets every byte before the end. Remote forwards
// bound while their connection goes leave the account's descriptors as they were.

#include "SessionFixture.h"

#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include <random>

namespace
{
constexpr char kAllRights[] = "Everyone,allow,login shell exec sftp portforward remoteforward";

class ForwardingStream : public SessionInterop
{
protected:
    // A script of the interop folder with the port, the account, the key and the arguments given; its output.
    CommandResult Script(const std::string& name, const std::string& arguments) const
    {
        CommandResult result;
        result.status = RunShell("/usr/bin/python3 -W ignore " DRAVIK_INTEROP_SOURCE "/" + name + " " +
                                     std::to_string(Port()) + " " + Account().Name() + " " + m_key + " " + arguments,
                                 result.output);
        return result;
    }
};

// 2 MiB fetched by 200 curl transfers at once through "ssh -D", three rounds, and by 100 through "ssh -L", two
// rounds: every fetch byte for byte. Two reads of one forwarded socket at once used to swap 64 KiB blocks or lose
// the last one.
TEST_F(ForwardingStream, CrowdsOfFetchesThroughDynamicAndLocalForwardsArriveByteForByte)
{
    StartServer();
    const struct
    {
        const char* mode;
        int fetches;
        int rounds;
    } cases[] = {{"D", 200, 3}, {"L", 100, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.mode);
        std::string expected;
        for (int round = 1; round <= c.rounds; ++round)
            expected += "round " + std::to_string(round) + ": " + std::to_string(c.fetches) + " of " +
                        std::to_string(c.fetches) + " whole\n";
        const CommandResult run = Script("forward_fetches.py", std::string(c.mode) + " " + std::to_string(c.fetches) +
                                                                   " " + std::to_string(c.rounds) + " " +
                                                                   Folder().string());
        EXPECT_EQ(run.output, expected) << Log();
        EXPECT_EQ(run.status, 0);
    }
    EXPECT_EQ(Log().find("Port forwarding connection to"), std::string::npos) << Log();
}

// Each kind of channel the server fills from a socket or a pipe, to a client whose 32 KiB window closes and opens
// all the while, with data going the other way at the same time: the bytes arrive exactly, both ways.
TEST_F(ForwardingStream, EveryReadingChannelKeepsItsBytesWhileTheWindowOpensAndCloses)
{
    SetConfigMultiString("Access Control", {kAllRights});
    StartServer();
    const struct
    {
        const char* kind;
        const char* result;
    } cases[] = {
        {"local", "down whole up whole"},
        {"remote", "down whole up whole"},
        {"agent", "down whole up whole"},
        {"session", "down whole errors whole up whole"},
        {"sftp", "down whole"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.kind);
        const CommandResult run = Script("window_stress.py", std::string(c.kind) + " " + Folder().string());
        EXPECT_EQ(run.output, std::string(c.kind) + ": " + c.result + "\n") << Log();
        EXPECT_EQ(run.status, 0);
    }
}

// A stream that one end stops sending on keeps the other direction until that ends too, as TCP does: through "ssh
// -L" the target greets and ends its sending, and still receives what the client's program sends after; through
// "ssh -R" a program sends its request and ends its sending, and still receives the answer that the target behind
// the client gives only then. The channel used to close at the first end, and what was still to come was lost.
TEST_F(ForwardingStream, AStreamEndedInOneDirectionKeepsTheOther)
{
    SetConfigMultiString("Access Control", {kAllRights});
    StartServer();
    for (const char* mode : {"L", "R"})
    {
        SCOPED_TRACE(mode);
        const CommandResult run = Script("forward_half_close.py", mode);
        EXPECT_EQ(run.output, std::string(mode) + ": whole\n") << Log();
        EXPECT_EQ(run.status, 0);
    }
}

// A target that reads nothing until the client has sent its 8 MiB, ended its sending and closed the channel (its
// window is larger than that, so most of the bytes wait in the server) still receives every byte, then the end.
// The end used to go out at once, and the close dropped what still waited.
TEST_F(ForwardingStream, ATargetThatReadsOnlyAfterTheChannelClosedReceivesEveryByte)
{
    SetConfigMultiString("Access Control", {kAllRights});
    SetConfigDword("Port Forward Receive Window", 16u << 20);
    StartServer();
    const CommandResult run = Paramiko(
        "import socket\n"
        "size = 8 << 20\n"
        "text = b''.join(b'%08d' % i for i in range(size // 8))\n"
        "target = socket.socket()\n"
        "target.bind(('127.0.0.1', 0))\n"
        "target.listen(1)\n"
        "t = client.get_transport()\n"
        "channel = t.open_channel('direct-tcpip', ('127.0.0.1', target.getsockname()[1]), ('127.0.0.1', 0))\n"
        "connection, _ = target.accept()\n"
        "channel.sendall(text)\n"
        "channel.shutdown_write()\n"
        "channel.close()\n"
        // The server answers a request after it has taken the messages sent before it.
        "t.global_request('after-the-close@example.com', wait=True)\n"
        "connection.settimeout(60)\n"
        "received = []\n"
        "while True:\n"
        "    chunk = connection.recv(1 << 16)\n"
        "    if not chunk:\n"
        "        break\n"
        "    received.append(chunk)\n"
        "received = b''.join(received)\n"
        "print('received', len(received), 'of', size, 'whole' if received == text else 'changed')\n"
        "client.close()\n");
    EXPECT_EQ(run.output, "received 8388608 of 8388608 whole\n") << Log();
    EXPECT_EQ(run.status, 0);
}

// Remote forwards asked for one after another while an administrator ends the connection (through the control
// pipe, so the end runs on another thread than the binds), forty times over at varying moments: a listener bound
// while the connection was being cleaned up used to keep its descriptors for good. Afterwards the account binds as
// many listeners as it could before.
TEST_F(ForwardingStream, RemoteForwardsBoundWhileTheConnectionIsEndedGiveTheirDescriptorsBack)
{
    SetConfigMultiString("Access Control", {kAllRights});
    m_server.SetLauncher({"prlimit", "--nofile=8192:8192", "--"});
    StartServer();
    const int rounds = 40;
    const CommandResult run = Paramiko(
        "import random, socket, struct, threading, time\n"
        "pipe_path, rounds = '" + TestSystemRoot() + "/pipe/Felmora/DravikSSH2', " + std::to_string(rounds) +
        "\n"
        "def share(t):\n"
        "    ports = []\n"
        "    while len(ports) < 400:\n"
        "        answer = t.global_request('tcpip-forward', ('127.0.0.1', 0), wait=True)\n"
        "        if answer is None:\n"
        "            break\n"
        "        ports.append(answer.get_int())\n"
        "    for port in ports:\n"
        "        t.global_request('cancel-tcpip-forward', ('127.0.0.1', port), wait=True)\n"
        "    return len(ports)\n"
        "print('before', share(client.get_transport()), flush=True)\n"
        // The connections' numbers follow each other: this script's first was 2.
        "def end(session):\n"
        "    pipe = socket.socket(socket.AF_UNIX)\n"
        "    pipe.connect(pipe_path)\n"
        "    pipe.sendall(struct.pack('>IBI', 5, 3, session))\n"
        "    pipe.recv(4096)\n"
        "    pipe.close()\n"
        "ended = 0\n"
        "for round in range(rounds):\n"
        "    dropped = paramiko.SSHClient()\n"
        "    dropped.set_missing_host_key_policy(paramiko.AutoAddPolicy())\n"
        "    dropped.connect('127.0.0.1', port=int(sys.argv[1]), username=sys.argv[2], key_filename=sys.argv[3],\n"
        "                    allow_agent=False, look_for_keys=False)\n"
        "    t = dropped.get_transport()\n"
        "    ender = threading.Timer(random.uniform(0.005, 0.05), end, (3 + round,))\n"
        "    ender.start()\n"
        "    deadline = time.time() + 30\n"
        "    while t.is_active() and time.time() < deadline:\n"
        "        try:\n"
        "            t.global_request('tcpip-forward', ('127.0.0.1', 0), wait=False)\n"
        "        except Exception:\n"
        "            break\n"
        "        time.sleep(0.001)\n"
        "    ender.join()\n"
        "    while t.is_active() and time.time() < deadline:\n"
        "        time.sleep(0.01)\n"
        "    ended += not t.is_active()\n"
        "    dropped.close()\n"
        "print('ended', ended, flush=True)\n");
    const auto before = run.output.find("before ");
    ASSERT_NE(before, std::string::npos) << run.output << Log();
    const std::string bound = run.output.substr(before + 7, run.output.find('\n', before) - before - 7);
    EXPECT_GE(std::stoi(bound), 10) << run.output;
    // paramiko says on its errors that the server reset the connection.
    ASSERT_NE(run.output.find("\nended " + std::to_string(rounds) + "\n"), std::string::npos) << run.output << Log();
    // Every one of them has been cleaned up before the account asks again.
    ASSERT_TRUE(m_server.WaitForOutput("Connection closed by an administrator", rounds)) << Log();
    const CommandResult again = Paramiko(
        "t = client.get_transport()\n"
        "bound = 0\n"
        "while bound < 400 and t.global_request('tcpip-forward', ('127.0.0.1', 0), wait=True) is not None:\n"
        "    bound += 1\n"
        "print('after', bound)\n");
    EXPECT_EQ(again.output, "after " + bound + "\n") << Log();
}
}
