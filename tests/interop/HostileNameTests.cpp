// User names a client chooses to cost the server, to fool its reader or to learn which names are accounts: names of
// hundreds of kilobytes sent again and again, names holding line breaks, terminal commands, a NUL or a domain in
// front of an account's name, and wrong passwords for names with and without a hash. And the client's other texts
// that the server logs, each of hundreds of kilobytes or holding a NUL.

#include "LogonInteropFixture.h"
#include "PreloadEnvironment.h"
#include "WaitUntil.h"

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace
{
class HostileName : public LogonInterop
{
protected:
    // A paramiko script run with the server's port as its first argument; what it printed.
    std::string RunPython(const std::string& name, const std::string& body, const std::string& arguments = {})
    {
        const std::string script = (m_folder / name).string();
        std::ofstream(script) << "import sys, threading, paramiko\nport = int(sys.argv[1])\n" << body;
        return RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + arguments).output;
    }

    // What the server's log files hold beyond what they held at the test's start (tests in one process share them).
    std::string LogFiles()
    {
        return AllLogFiles().substr(m_logAtStart);
    }

    void SetUp() override
    {
        LogonInterop::SetUp();
        m_logAtStart = AllLogFiles().size();
    }

    size_t m_logAtStart = 0;
};

TEST_F(HostileName, LongNamesSentAgainAndAgainNeitherStallTheLogNorHoldMemory)
{
    // The sanitizer would keep the packets' own 80 MB for a while.
    std::vector<std::string> environment = SmallQuarantineEnvironment();
    // The W3C line holds the name twice: in its user column and in its message.
    SetConfigDword("Use W3C Logging", 1);
    m_server.Start(environment);
    ASSERT_TRUE(m_server.WaitForOutput("has started")) << m_server.Output();
    m_port = m_server.Port();
    ASSERT_EQ(Paramiko(m_account->Password()), "ok\n") << Log();
    const long before = m_server.MemoryKilobytes("VmRSS");
    // Four connections send 100 "none" requests each, each naming 200 KiB.
    const std::string flood = RunPython("flood.py",
                                        "name = 'n' * (200 * 1024)\n"
                                        "answers = []\n"
                                        "def flood():\n"
                                        "    t = paramiko.Transport(('127.0.0.1', port))\n"
                                        "    t.start_client(timeout=60)\n"
                                        "    for _ in range(100):\n"
                                        "        try:\n"
                                        "            t.auth_none(name)\n"
                                        "        except paramiko.BadAuthenticationType:\n"
                                        "            answers.append('refused')\n"
                                        "    t.close()\n"
                                        "threads = [threading.Thread(target=flood) for _ in range(4)]\n"
                                        "for thread in threads: thread.start()\n"
                                        "for thread in threads: thread.join()\n"
                                        "print(len(answers))\n");
    EXPECT_EQ(flood, "400\n");
    // Then a good logon, answered within seconds, and a name the log file shows within seconds.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(RunPython("marker.py",
                        "t = paramiko.Transport(('127.0.0.1', port))\n"
                        "t.start_client(timeout=60)\n"
                        "try:\n"
                        "    t.auth_none('marker-after-the-flood')\n"
                        "except paramiko.BadAuthenticationType:\n"
                        "    print('refused')\n"
                        "t.close()\n"),
              "refused\n");
    EXPECT_TRUE(WaitUntil([&] { return LogFiles().find("marker-after-the-flood") != std::string::npos; }, 20000));
    const long growth = m_server.MemoryKilobytes("VmRSS") - before;
    EXPECT_LT(growth, 64 * 1024) << "kB";
    // Each long name is logged as its start and its length.
    const std::string log = LogFiles();
    EXPECT_NE(log.find(std::string(64, 'n') + "...(204800 characters)"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find(std::string(65, 'n')), std::string::npos);
}

// Names that would forge lines, clear a terminal or retitle its window are shown escaped on the console and in the
// log file; a name with a domain in front of an account's is logged whole, never as the account.
TEST_F(HostileName, NamesAreShownEscapedAndWhole)
{
    SetConfigDword("Use W3C Logging", 1);
    StartServer();
    struct Case
    {
        std::string name;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"forged\r\n2026-01-01 00:00:00 logged on as root", "forged%0D%0A2026-01-01"},
        {"clear\x1b[2J\x1b[H", "clear%1B[2J%1B[H"},
        {"title\x1b]0;owned\x07", "title%1B]0;owned%07"},
        {"csi\xc2\x9b" "2J", "csi%9B2J"},
    };
    std::string names;
    for (const Case& c : cases)
        names += c.name + '\0';
    names += std::string("nosuchdomain\\root") + '\0';
    std::ofstream(m_folder / "names", std::ios::binary) << names;
    EXPECT_EQ(RunPython("names.py",
                        "for name in open(sys.argv[2], 'rb').read().decode().split('\\0')[:-1]:\n"
                        "    t = paramiko.Transport(('127.0.0.1', port))\n"
                        "    t.start_client(timeout=60)\n"
                        "    try:\n"
                        "        t.auth_none(name)\n"
                        "    except paramiko.BadAuthenticationType:\n"
                        "        print('refused')\n"
                        "    t.close()\n",
                        (m_folder / "names").string()),
              "refused\nrefused\nrefused\nrefused\nrefused\n");
    const std::string console = Log();
    EXPECT_TRUE(WaitUntil([&] { return LogFiles().find("nosuchdomain") != std::string::npos; }, 20000));
    const std::string log = LogFiles();
    for (const Case& c : cases)
    {
        EXPECT_NE(console.find(c.escaped), std::string::npos) << c.escaped << "\n" << console;
        EXPECT_NE(log.find(c.escaped), std::string::npos) << c.escaped << "\n" << log;
    }
    EXPECT_EQ(console.find('\x1b'), std::string::npos);
    EXPECT_EQ(console.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(console.find("\n2026-01-01"), std::string::npos);
    // The user column of every line of the session that named the domain holds the name whole.
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream fields(line);
        rows.emplace_back(std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>());
    }
    std::string session;
    for (const auto& row : rows)
        if (row.size() > 7 && row[7] == "nosuchdomain\\root")
            session = row[4];
    ASSERT_FALSE(session.empty()) << log;
    for (const auto& row : rows)
    {
        if (row.size() > 7 && row[4] == session && row[7] != "-")
        {
            EXPECT_EQ(row[7], "nosuchdomain\\root") << row[8];
        }
    }
}

// A NUL does not end a name: the name holding one is no account's, even when the account's name comes before it,
// and the log shows it whole, the NUL as "%00" (which the log file's own escape writes "%2500").
TEST_F(HostileName, ANameHoldingANulIsNoAccount)
{
    SetConfigDword("Use W3C Logging", 1);
    StartServer();
    const std::string account = m_account->Name();
    const std::string length = std::to_string(account.size() + 1 + 995);
    struct Case
    {
        int followingBytes;
        std::string shown;
        std::string inLogFile;
    };
    const std::vector<Case> cases = {
        {0, account + "%00", account + "%2500"},
        {995, account + "%00" + std::string(64 - account.size() - 1, 'x') + "...(" + length + " characters)",
         account + "%2500" + std::string(64 - account.size() - 1, 'x') + "...(" + length + " characters)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.followingBytes);
        EXPECT_EQ(RunPython("nul.py",
                            "name = sys.argv[2] + '\\0' + 'x' * int(sys.argv[3])\n"
                            "t = paramiko.Transport(('127.0.0.1', port))\n"
                            "t.start_client(timeout=60)\n"
                            "try:\n"
                            "    t.auth_password(name, sys.argv[4])\n"
                            "    print('logged on')\n"
                            "except paramiko.AuthenticationException:\n"
                            "    print('refused')\n"
                            "t.close()\n",
                            account + " " + std::to_string(c.followingBytes) + " " + m_account->Password()),
                  "refused\n");
        EXPECT_TRUE(WaitUntil([&] { return LogFiles().find(c.inLogFile) != std::string::npos; }, 20000))
            << LogFiles();
        EXPECT_NE(Log().find(c.shown), std::string::npos) << Log();
    }
    EXPECT_EQ(CountOf(LogFiles(), account + " accepted"), 0) << LogFiles();
}

// Every other text the client sends that reaches a log line, sent 200,000 characters long: each is logged as its
// start (a logged-on user's subsystem, command and path their first 4,096 characters) and its length, a NUL in it
// escaped, and no line of the log grows with what the client sent.
TEST_F(HostileName, EveryTextAClientSendsIsLoggedBoundedAndEscaped)
{
    SetConfigDword("Use W3C Logging", 1);
    StartServer();
    const CommandRun run = RunCommand("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/hostile_texts.py " +
                                      std::to_string(m_port) + " " + m_account->Name() + " " + m_account->Password());
    EXPECT_EQ(run.output, "kexinit\ndisconnect\nmethods\nchannel type\nchannel type\nsubsystem\nsubsystem\n"
                          "request\ncommand\npath\n");
    // The key exchange's list, the disconnect's description, the method name, the channel type, the subsystem, the
    // channel request's name, the command and the path; then the texts that held a NUL, whose "%00" the log file's
    // own escape writes "%2500".
    std::vector<std::string> logged;
    for (const char letter : std::string("kdqcr"))
        logged.push_back(std::string(64, letter) + "...(200000 characters)");
    for (const char letter : std::string("se"))
        logged.push_back(std::string(4096, letter) + "...(200000 characters)");
    logged.push_back(std::string(4096, 'p') + "...(5000 characters)");
    logged.insert(logged.end(), {"meth%2500od", "chan%2500nul", "sub%2500sys"});
    for (const std::string& text : logged)
    {
        EXPECT_TRUE(WaitUntil([&] { return LogFiles().find(text) != std::string::npos; }, 20000))
            << text << "\n" << LogFiles().substr(0, 8000);
    }
    const std::string console = Log();
    for (const char* text : {"meth%00od", "chan%00nul", "sub%00sys"})
        EXPECT_NE(console.find(text), std::string::npos) << text;
    for (const std::string& text : {LogFiles(), console})
    {
        std::istringstream lines(text);
        size_t longest = 0;
        for (std::string line; std::getline(lines, line);)
            longest = std::max(longest, line.size());
        EXPECT_LT(longest, 4096u + 1024u);
    }
}

// A logged-on user's command and subsystem name are what an administrator needs to read whole: they are logged whole
// up to the longest path the system opens, and past it as that many of their first characters and their length.
TEST_F(HostileName, ALoggedOnUsersCommandsAndSubsystemsAreLoggedWholeUpToTheirBound)
{
    // The debug topic holds the line of each program's start.
    SetConfigDword("Log Topic Debug", 1);
    StartServer();
    const std::string output = RunPython("long.py",
                                         "t = paramiko.Transport(('127.0.0.1', port))\n"
                                         "t.start_client(timeout=60)\n"
                                         "t.auth_password(sys.argv[2], sys.argv[3])\n"
                                         "for length in (4096, 5000):\n"
                                         "    command = '/bin/echo ' + 'c' * (length - 10)\n"
                                         "    channel = t.open_session(timeout=60)\n"
                                         "    channel.exec_command(command)\n"
                                         "    print(len(channel.makefile().read().strip()), channel.recv_exit_status())\n"
                                         "    try:\n"
                                         "        t.open_session(timeout=60).invoke_subsystem('s' * length)\n"
                                         "    except paramiko.SSHException:\n"
                                         "        print('subsystem refused')\n"
                                         "t.close()\n",
                                         m_account->Name() + " " + m_account->Password());
    EXPECT_EQ(output, "4086 0\nsubsystem refused\n4990 0\nsubsystem refused\n") << Log();
    const std::string whole = "/bin/echo " + std::string(4086, 'c');
    const std::string longCommand = "/bin/echo " + std::string(4086, 'c') + "...(5000 characters)";
    const std::string longSubsystem = std::string(4096, 's') + "...(5000 characters)";
    // The lines reach the file through the write-behind queue, the last of them after the client has its answer.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string log = LogFiles();
            return log.find(longCommand) != std::string::npos && log.find(longSubsystem) != std::string::npos;
        },
        20000))
        << LogFiles().substr(0, 8000);
    const std::string log = LogFiles();
    EXPECT_NE(log.find(whole), std::string::npos);
    EXPECT_NE(log.find(std::string(4096, 's')), std::string::npos);
    EXPECT_EQ(log.find(std::string(4097, 's')), std::string::npos);
    EXPECT_EQ(log.find(std::string(4087, 'c')), std::string::npos);
}

// The time of a refusal must not tell an account with a hash from a name without one: each refused password costs
// the hashes pam_unix computes for an account's wrong password, whether pam_unix computes them against the account's
// hash or the server against a stand-in.
TEST_F(HostileName, EveryRefusedPasswordCostsTheHashesOfAnAccounts)
{
    const fs::path record = m_folder / "hashes";
    m_server.Start({std::string("LD_PRELOAD=") + HASH_RECORDER_LIBRARY, "HASH_RECORD_FILE=" + record.string(),
                    AsanOptionsForAPreload()});
    ASSERT_TRUE(m_server.WaitForOutput("has started")) << m_server.Output();
    m_port = m_server.Port();
    const auto hashes = [&] {
        std::ifstream file(record);
        const std::string text(std::istreambuf_iterator<char>(file), {});
        fs::remove(record);
        return CountOf(text, "hash\n");
    };
    EXPECT_EQ(Paramiko("not the password"), "AuthenticationException\n");
    const int account = hashes();
    ASSERT_GT(account, 0);
    EXPECT_EQ(ParamikoAs("nosuchaccount42", "some password"), "AuthenticationException\n");
    EXPECT_EQ(hashes(), account) << "an unknown name";
    EXPECT_EQ(ParamikoAs("nosuchdomain\\\\" + m_account->Name(), "not the password"), "AuthenticationException\n");
    EXPECT_EQ(hashes(), account) << "an account's name behind an unknown domain";
    ASSERT_TRUE(m_account->Lock());
    EXPECT_EQ(Paramiko(m_account->Password()), "AuthenticationException\n");
    EXPECT_EQ(hashes(), account) << "a locked account";
}
}
