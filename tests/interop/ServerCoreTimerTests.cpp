// What a connection's timers and limits send to a real client, read from OpenSSH's most verbose output: no-op
// messages on a quiet connection, and the key re-exchanges the server starts after a volume of data and after its
// period.
#include "LogonInteropFixture.h"

#include <unistd.h>

namespace
{
class ServerCoreTimers : public LogonInterop
{
protected:
    // OpenSSH at its most verbose, logged on by password, running the program instead of "true".
    std::string VerboseSsh(const std::string& program)
    {
        std::string command = Ssh("-vvv -o PreferredAuthentications=password", m_account->Password());
        return command.substr(0, command.rfind(" true")) + " " + program;
    }
};

TEST_F(ServerCoreTimers, AQuietConnectionGetsANoOpEveryPeriod)
{
    StartServer();
    // Off by default: a quiet connection hears nothing.
    const CommandRun quiet = RunCommand(VerboseSsh("sleep 3"));
    ASSERT_NE(quiet.output.find("Authenticated to 127.0.0.1"), std::string::npos) << quiet.output;
    EXPECT_EQ(CountOf(quiet.output, "Received SSH2_MSG_IGNORE"), 0) << quiet.output;

    const int before = m_server.Reloads();
    SetConfigDword("Idle NOOP Timeout", 1);
    ASSERT_TRUE(m_server.WaitForReloads(before + 1)) << Log();
    const CommandRun kept = RunCommand(VerboseSsh("sleep 5"));
    ASSERT_NE(kept.output.find("Authenticated to 127.0.0.1"), std::string::npos) << kept.output;
    EXPECT_GE(CountOf(kept.output, "Received SSH2_MSG_IGNORE"), 3) << kept.output;
}

// The first exchange opens the connection; OpenSSH sends its own offer only after the server's came.
void ExpectAServerStartedReExchange(const std::string& output)
{
    const size_t first = output.find("SSH2_MSG_KEXINIT sent");
    const size_t received = output.find("SSH2_MSG_KEXINIT received", output.find("SSH2_MSG_KEXINIT received") + 1);
    const size_t sent = output.find("SSH2_MSG_KEXINIT sent", first + 1);
    ASSERT_NE(received, std::string::npos) << output;
    EXPECT_TRUE(sent == std::string::npos || received < sent) << output;
}

TEST_F(ServerCoreTimers, TheServerStartsAKeyReExchangeAfterItsVolume)
{
    SetConfigDword("Key Re-Exchange MB", 1);
    StartServer();
    const CommandRun run = RunCommand("head -c 8388608 /dev/zero | " + VerboseSsh("dd of=/dev/null status=none"));
    ASSERT_NE(run.output.find("Authenticated to 127.0.0.1"), std::string::npos) << run.output;
    ExpectAServerStartedReExchange(run.output);
}

// The shortest period is ten minutes; the server runs on a clock sixty times faster than the wall's, so it passes
// while the client keeps a quiet session open for twenty seconds.
TEST_F(ServerCoreTimers, TheServerStartsAKeyReExchangeAfterItsPeriod)
{
    std::string unavailable;
    const std::vector<std::string> fastClock = FastClockEnvironment(unavailable);
    if (fastClock.empty())
        GTEST_SKIP() << unavailable;
    SetConfigDword("Key Re-Exchange Timeout", 600);
    // Logon and idle periods would pass sixty times faster too.
    SetConfigDword("Use Authentication Timeout", 0);
    SetConfigDword("Authentication Timeout", 0);
    m_server.Start(fastClock);
    ASSERT_TRUE(m_server.WaitForOutput("has started")) << m_server.Output();
    m_port = m_server.Port();

    const CommandRun run = RunCommand("sleep 20 | " + VerboseSsh("cat"));
    ASSERT_NE(run.output.find("Authenticated to 127.0.0.1"), std::string::npos) << run.output;
    ExpectAServerStartedReExchange(run.output);
}
}
