// who against the real server: the listing of logged-on clients, host names, and the kill of an OpenSSH and a
// paramiko connection, as root and as an account that is no administrator.
#include "HostileControlPipe.h"
#include "WaitUntil.h"
#include "WhoFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <sys/wait.h>

namespace
{
class WhoInterop : public ConnectionToolsInterop
{
protected:
    // The account's processes running sleep (the held clients' remote commands); an ended one the server has not
    // reaped yet runs no more.
    size_t AccountSleeps() const
    {
        size_t count = 0;
        std::error_code error;
        for (const std::filesystem::directory_entry& process : std::filesystem::directory_iterator("/proc", error))
        {
            std::ifstream status(process.path() / "status");
            std::string line;
            bool sleep = false;
            bool account = false;
            while (std::getline(status, line))
            {
                if (line == "Name:\tsleep")
                    sleep = true;
                else if (line.rfind("State:\tZ", 0) == 0)
                    sleep = false;
                else if (line.rfind("Uid:\t", 0) == 0)
                    account = std::stoul(line.substr(5)) == Account().Uid();
            }
            count += sleep && account;
        }
        return count;
    }

    // Waits until who lists as many of the account's sessions; the last listing.
    std::string WaitForSessions(size_t count)
    {
        std::string listing;
        WaitUntil([&] {
            listing = Tool(WHO_PROGRAM, "").output;
            return SessionNumbers(listing).size() >= count;
        }, 20000);
        return listing;
    }
};
}

TEST_F(WhoInterop, ListsTheLoggedOnClientAndKillsItByServiceAndNumber)
{
    const pid_t client = StartHeldSsh();
    const std::string listing = WaitForSessions(1);
    const std::vector<unsigned> numbers = SessionNumbers(listing);
    ASSERT_EQ(numbers.size(), 1u) << listing;
    // The service's display name, then the user padded to 16, the five-digit number, the local time and address.
    const size_t name = listing.find("\\" + Account().Name());
    ASSERT_NE(name, std::string::npos) << listing;
    const size_t start = listing.rfind('\n', name) + 1;
    const std::string user = listing.substr(start + 2, name - start - 2 + 1 + Account().Name().size());
    char prefix[96];
    snprintf(prefix, sizeof prefix, "  %-16s  %05u  ", user.c_str(), numbers[0]);
    EXPECT_NE(listing.find(prefix), std::string::npos) << listing;
    EXPECT_TRUE(std::regex_search(listing, std::regex(R"([A-Z][a-z]{2} \d\d \d\d:\d\d  127\.0\.0\.1)"))) << listing;
    EXPECT_EQ(listing.find('\n'), listing.find("\n  ")) << "the display name comes first: " << listing;

    const CommandResult named = Tool(WHO_PROGRAM, "-h");
    EXPECT_EQ(named.status, 0);
    EXPECT_NE(named.output.find("localhost"), std::string::npos) << named.output;

    const CommandResult killed = Tool(WHO_PROGRAM, "--kill ssh2:" + std::to_string(numbers[0]));
    EXPECT_EQ(killed.status, 0) << killed.output;
    EXPECT_TRUE(EndsWithin(client, 10000));
    EXPECT_TRUE(SessionNumbers(Tool(WHO_PROGRAM, "").output).empty());
}

TEST_F(WhoInterop, KillsAParamikoConnectionByNumberAlone)
{
    std::thread holder([&] {
        Paramiko("import time\n"
                 "transport = client.get_transport()\n"
                 "deadline = time.time() + 60\n"
                 "while transport.is_active() and time.time() < deadline:\n"
                 "    time.sleep(0.1)\n"
                 "open(sys.argv[3] + '.ended', 'w').write('ended' if time.time() < deadline else 'held')\n");
    });
    const std::vector<unsigned> numbers = SessionNumbers(WaitForSessions(1));
    ASSERT_EQ(numbers.size(), 1u);
    const CommandResult killed = Tool(WHO_PROGRAM, "--kill " + std::to_string(numbers[0]));
    EXPECT_EQ(killed.status, 0) << killed.output;
    holder.join();
    std::ifstream ended(m_key + ".ended");
    std::string how;
    ended >> how;
    EXPECT_EQ(how, "ended");
}

TEST_F(WhoInterop, AnAccountListsButMayNotKill)
{
    const pid_t client = StartHeldSsh();
    const std::vector<unsigned> numbers = SessionNumbers(WaitForSessions(1));
    ASSERT_EQ(numbers.size(), 1u);
    const CommandResult listing = ToolAsAccount(WHO_PROGRAM, "");
    EXPECT_EQ(listing.status, 0) << listing.output;
    EXPECT_EQ(SessionNumbers(listing.output), numbers) << listing.output;

    const CommandResult refused = ToolAsAccount(WHO_PROGRAM, "--kill " + std::to_string(numbers[0]));
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_NE(refused.output.find("Permission denied."), std::string::npos) << refused.output;
    EXPECT_FALSE(EndsWithin(client, 1500));
    EXPECT_EQ(SessionNumbers(Tool(WHO_PROGRAM, "").output), numbers);
}

TEST_F(WhoInterop, KillTargetsAndExitCodes)
{
    struct Case
    {
        const char* arguments;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"--kill 99999", 1, "No such session id: 99999"},
        {"--kill sftp:7", 255, "No such session id: sftp:7"},
        {"--kill", 255, "Usage: who [options]"},
        {"-x", 255, "Usage: who [options]"},
        {"-help", 0, "--kill <session-id>"},
    };
    for (const Case& c : cases)
    {
        const CommandResult result = Tool(WHO_PROGRAM, c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments << "\n" << result.output;
        EXPECT_NE(result.output.find(c.text), std::string::npos) << c.arguments << "\n" << result.output;
    }
}

// The outcomes a script tells apart: two servers with a session of the same number, and no server at all, each
// end with a code of their own.
TEST_F(WhoInterop, TwinSessionsAndNoServerEndWithCodesOfTheirOwn)
{
    {
        HostileServer first(u"TwinOne", HostileServer::Kind::OneSession);
        HostileServer second(u"TwinTwo", HostileServer::Kind::OneSession);
        ASSERT_TRUE(first.Listening() && second.Listening());
        const CommandResult twins = Tool(WHO_PROGRAM, "--kill 1");
        EXPECT_EQ(twins.status, 2) << twins.output;
        EXPECT_NE(twins.output.find("Please specify ssh2:<session-id> or ftps:<session-id>"), std::string::npos)
            << twins.output;
    }
    EXPECT_EQ(m_server.Exit(), 0);
    for (const char* arguments : {"", "--kill 1"})
    {
        const CommandResult none = Tool(WHO_PROGRAM, arguments);
        EXPECT_EQ(none.status, 5) << arguments << "\n" << none.output;
    }
}

// A session's programs end with it: when it is disconnected, and when the server stops. The program leaves a second
// one running in a process group of its own, which the program's end does not take with it: only the end of the
// logon ends it, so the session, listed by who meanwhile, must still let its logon go once it has ended.
TEST_F(WhoInterop, TheSessionsProgramsEndWhenItIsKilledAndWhenTheServerStops)
{
    const std::string programs = ShellQuote("sh -c \"setsid sleep 120 & exec sleep 120\"");
    const pid_t killed = StartHeldSsh(programs);
    const std::vector<unsigned> numbers = SessionNumbers(WaitForSessions(1));
    ASSERT_EQ(numbers.size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return AccountSleeps() == 2; }));
    const CommandResult disconnected = Tool(WHO_PROGRAM, "--kill " + std::to_string(numbers[0]));
    EXPECT_EQ(disconnected.status, 0) << disconnected.output;
    EXPECT_TRUE(EndsWithin(killed, 10000));
    EXPECT_TRUE(WaitUntil([&] { return AccountSleeps() == 0; })) << "the disconnected session's sleeps still run";

    const pid_t stopped = StartHeldSsh(programs);
    ASSERT_EQ(SessionNumbers(WaitForSessions(1)).size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return AccountSleeps() == 2; }));
    EXPECT_EQ(m_server.Exit(), 0);
    EXPECT_TRUE(WaitUntil([&] { return AccountSleeps() == 0; })) << "the session's sleeps outlive the server";
    EXPECT_TRUE(EndsWithin(stopped, 10000));
}
