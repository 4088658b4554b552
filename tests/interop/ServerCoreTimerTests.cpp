// What a connection's timers and limits send to a real client, read from OpenSSH's most verbose output: no-op
// messages on a quiet connection, and a key re-exchange the server starts after a volume of data.
#include "LogonInteropFixture.h"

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

int Count(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

TEST_F(ServerCoreTimers, AQuietConnectionGetsANoOpEveryPeriod)
{
    StartServer();
    // Off by default: a quiet connection hears nothing.
    const CommandRun quiet = RunCommand(VerboseSsh("sleep 3"));
    ASSERT_NE(quiet.output.find("Authenticated to 127.0.0.1"), std::string::npos) << quiet.output;
    EXPECT_EQ(Count(quiet.output, "Received SSH2_MSG_IGNORE"), 0) << quiet.output;

    const int before = m_server.CountInOutput("configuration has been changed");
    SetConfigDword("Idle NOOP Timeout", 1);
    ASSERT_TRUE(m_server.WaitForOutput("configuration has been changed", before + 1)) << Log();
    const CommandRun kept = RunCommand(VerboseSsh("sleep 5"));
    ASSERT_NE(kept.output.find("Authenticated to 127.0.0.1"), std::string::npos) << kept.output;
    EXPECT_GE(Count(kept.output, "Received SSH2_MSG_IGNORE"), 3) << kept.output;
}

TEST_F(ServerCoreTimers, TheServerStartsAKeyReExchangeAfterItsVolume)
{
    SetConfigDword("Key Re-Exchange MB", 1);
    StartServer();
    const CommandRun run = RunCommand("head -c 8388608 /dev/zero | " + VerboseSsh("dd of=/dev/null status=none"));
    ASSERT_NE(run.output.find("Authenticated to 127.0.0.1"), std::string::npos) << run.output;
    // The first exchange opens the connection; OpenSSH sends its own offer only after the server's came.
    const size_t first = run.output.find("SSH2_MSG_KEXINIT sent");
    const size_t received = run.output.find("SSH2_MSG_KEXINIT received", run.output.find("SSH2_MSG_KEXINIT received") + 1);
    const size_t sent = run.output.find("SSH2_MSG_KEXINIT sent", first + 1);
    ASSERT_NE(received, std::string::npos) << run.output;
    EXPECT_TRUE(sent == std::string::npos || received < sent) << run.output;
}
}
