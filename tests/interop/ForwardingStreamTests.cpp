// Data the server relays from a socket or a pipe arrives whole and in order, however many streams run at once and
// however the client's window opens and closes: OpenSSH's dynamic and local forwards under a crowd of curl fetches,
// and every kind of channel the server fills by reading (forwards both ways, the agent, a program's output, an
// SFTP download) under a paramiko client with the smallest window that stops reading now and then. Remote forwards
// bound while their connection goes leave the account's descriptors as they were.

#include "SessionFixture.h"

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

// Remote forwards asked for just before the client drops its connection, forty times over, with the drop at
// varying moments: a listener bound while the connection was being cleaned up used to keep its descriptors for
// good. Afterwards the account binds its full share of listeners again, five under a limit of 1,024 descriptors,
// and the sixth is refused.
TEST_F(ForwardingStream, RemoteForwardsBoundWhileTheConnectionDropsGiveTheirDescriptorsBack)
{
    SetConfigMultiString("Access Control", {kAllRights});
    m_server.SetLauncher({"prlimit", "--nofile=1024:1024", "--"});
    StartServer();
    const int rounds = 40;
    const CommandResult drops = Paramiko("import random, time\n"
                                         "for round in range(" +
                                         std::to_string(rounds) +
                                         "):\n"
                                         "    dropped = paramiko.SSHClient()\n"
                                         "    dropped.set_missing_host_key_policy(paramiko.AutoAddPolicy())\n"
                                         "    dropped.connect('127.0.0.1', port=int(sys.argv[1]), username=sys.argv[2],\n"
                                         "                    key_filename=sys.argv[3], allow_agent=False,\n"
                                         "                    look_for_keys=False)\n"
                                         "    t = dropped.get_transport()\n"
                                         "    for _ in range(4):\n"
                                         "        t.global_request('tcpip-forward', ('127.0.0.1', 0), wait=False)\n"
                                         "    time.sleep(random.uniform(0, 0.02))\n"
                                         "    t.sock.close()\n"
                                         "    dropped.close()\n"
                                         "print('dropped', round + 1)\n"
                                         "client.close()\n");
    ASSERT_EQ(drops.output, "dropped " + std::to_string(rounds) + "\n") << Log();
    // Every one of them has ended before the account asks again.
    const auto ends = [&] {
        return m_server.CountInOutput("Connection closed") + m_server.CountInOutput("aborted");
    };
    ASSERT_TRUE(WaitUntil([&] { return ends() >= rounds + 1; }, 120000)) << ends() << Log();
    const CommandResult share = Paramiko("t = client.get_transport()\n"
                                         "bound = 0\n"
                                         "while bound < 10 and t.global_request('tcpip-forward', ('127.0.0.1', 0),\n"
                                         "                                      wait=True) is not None:\n"
                                         "    bound += 1\n"
                                         "print('bound', bound)\n");
    EXPECT_EQ(share.output, "bound 5\n") << Log();
}
}
