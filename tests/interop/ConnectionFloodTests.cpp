// Floods of connections that cost their maker nothing (connection_flood.py), and of real key exchanges
// (service_flood.py), against the real server under a hard limit of 1,024 descriptors, with real clients logging on
// through them: key exchanges sent as fixed bytes from one address and from many, identification lines at a steady
// rate, connections that sit at the user-authentication service from an address each, wrong passwords from many
// addresses, by password and at keyboard-interactive's system password, and people at OpenSSH's prompts.

#include "AsleepThreads.h"
#include "RadiusFixture.h"
#include "WaitUntil.h"

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <sys/resource.h>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// The file is made when the holder goes, whatever ended the test.
struct MadeAtEnd
{
    fs::path path;
    ~MadeAtEnd() { std::ofstream(path).close(); }
};

class ConnectionFlood : public RadiusInterop
{
protected:
    void SetUp() override
    {
        RadiusInterop::SetUp();
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer build's checker of object types needs descriptors of its own: it aborts a server that runs
        // out of them on a sound object.
        GTEST_SKIP() << "the sanitizer build's checker needs descriptors of its own";
#endif
        rlimit own {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
        // The flood holds up to some 2,100 connections open at once.
        if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096)
            GTEST_SKIP() << "the hard limit of open files is " << own.rlim_max;
        m_server.SetLauncher({"prlimit", "--nofile=1024:1024", "--"});
        Configure();
        StartServer();
        ASSERT_NE(Log().find("Open file limit: 1024"), std::string::npos) << Log();
    }

    // Settings of the test, written before the server starts.
    virtual void Configure() {}

    // The flood with its steps (see connection_flood.py), in the background: its output once it ends.
    std::future<CommandRun> Flood(const std::string& steps)
    {
        return std::async(std::launch::async, [this, steps] {
            return RunCommand("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/connection_flood.py " +
                              std::to_string(m_port) + " " + steps + " 2>&1");
        });
    }

    // service_flood.py with its arguments after the port, in the background: its output once it ends.
    std::future<CommandRun> ServiceFlood(const std::string& kind, const std::string& arguments)
    {
        return std::async(std::launch::async, [this, kind, arguments] {
            return RunCommand("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/service_flood.py " + kind + " " +
                              std::to_string(m_port) + " " + arguments + " 2>&1");
        });
    }

    // The account's password hashed the cheapest way the machine's PAM accepts (SHA-512, 1,000 rounds).
    bool CheapHash()
    {
        return ChangeAccounts("echo '" + m_account->Name() + ":" + m_account->Password() +
                              "' | /usr/sbin/chpasswd -c SHA512 -s 1000");
    }

    // An askpass script for Person that makes the file "at-password" and answers the password once the file given
    // exists.
    std::string WaitingAskpass(const fs::path& go)
    {
        const std::string askpass = (m_folder / "waiting-askpass.sh").string();
        std::ofstream(askpass) << "#!/bin/sh\ntouch " << (m_folder / "at-password").string() << "\n"
                               << "while [ ! -e " << go.string() << " ]; do sleep 0.1; done\n"
                               << "echo \"" << m_account->Password() << "\"\n";
        return askpass;
    }

    // Until the flood has made the file, or has ended before it.
    bool WaitForStep(std::future<CommandRun>& flood, const fs::path& file)
    {
        return WaitUntil([&] { return fs::exists(file) || flood.wait_for(0s) == std::future_status::ready; },
                         240000) &&
               fs::exists(file);
    }

    // The most connections that may be logging on at once, from the line the server logs when they first are.
    int LoggingOnLimit()
    {
        const std::string marker = " connections have not logged on, the most that may at once";
        if (!m_server.WaitForOutput(marker))
            return -1;
        const std::string log = Log();
        std::smatch match;
        const std::regex line("([0-9]+)" + marker);
        return std::regex_search(log, match, line) ? std::stoi(match[1]) : -1;
    }

    // Password logons from 127.0.0.1 one after another, each running a command, each given the seconds (20 unless
    // told) from its connection to its command's output: "ran" and how many did, after a line for each that did not.
    std::string Logons(int count, int seconds = 20)
    {
        const std::string script = (m_folder / "logons.py").string();
        std::ofstream(script)
            << "import socket, sys, time, paramiko\n"
               "port, user, password, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
               "bound = int(sys.argv[5])\n"
               "ran = 0\n"
               "for i in range(count):\n"
               "    start, t = time.monotonic(), None\n"
               "    try:\n"
               "        s = socket.create_connection(('127.0.0.1', port), 20, source_address=('127.0.0.1', 0))\n"
               "        t = paramiko.Transport(s)\n"
               "        t.banner_timeout = t.auth_timeout = 20\n"
               "        t.start_client(timeout=20)\n"
               "        t.auth_password(user, password)\n"
               "        c = t.open_session(timeout=20)\n"
               "        c.settimeout(20)\n"
               "        c.exec_command('echo run %d' % i)\n"
               "        out = c.makefile().read().decode().strip()\n"
               "        took = time.monotonic() - start\n"
               "        if out == 'run %d' % i and took < bound:\n"
               "            ran += 1\n"
               "        else:\n"
               "            print('logon', i, repr(out), 'after %.1f s' % took)\n"
               "    except Exception as e:\n"
               "        print('logon', i, type(e).__name__, e, 'after %.1f s' % (time.monotonic() - start))\n"
               "    if t is not None:\n"
               "        t.close()\n"
               "print('ran', ran)\n";
        return RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + m_account->Name() +
                          " \"" + m_account->Password() + "\" " + std::to_string(count) + " " +
                          std::to_string(seconds) + " 2>&1")
            .output;
    }

    // OpenSSH's client from 127.0.0.1 running "echo typed", its prompts answered by the script given.
    std::future<CommandRun> Person(const std::string& askpass, const std::string& options)
    {
        chmod(askpass.c_str(), 0755);
        return std::async(std::launch::async, [this, askpass, options] {
            return RunCommand("SSH_ASKPASS=" + askpass + " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 setsid ssh -F /dev/null "
                              "-o UserKnownHostsFile=/dev/null -o ConnectTimeout=30 " + options +
                              " -o PreferredAuthentications=password -p " + std::to_string(m_port) + " " +
                              m_account->Name() + "@127.0.0.1 echo typed 2>&1");
        });
    }

    // With the account's hash a cheap one (a hundred wrong passwords a second against the machine's own method would
    // take more processors than a small machine has, which is not what is tried here), connections from 64
    // addresses each send a wrong password by the method every so many seconds, connecting again when the server
    // closes them (service_flood.py guess); the work runs once each has had one answered. Then each wrong password
    // was answered, and no sooner than PAM's pause after a failure (pam_unix's 2 seconds, of which PAM takes half to
    // one and a half).
    void WhileGuessing(int connections, int seconds, const std::string& method, const std::function<void()>& work)
    {
        ASSERT_TRUE(CheapHash());
        const fs::path ready = m_folder / "ready";
        const fs::path go = m_folder / "go";
        const MadeAtEnd release {go};
        auto flood = ServiceFlood("guess", "1000 64 " + std::to_string(connections) + " " + m_account->Name() + " " +
                                               std::to_string(seconds) + " " + ready.string() + " " + go.string() +
                                               " " + method);
        ASSERT_TRUE(WaitForStep(flood, ready)) << flood.get().output << Log();
        work();
        std::ofstream(go).close();
        const std::string output = flood.get().output;
        std::smatch counts;
        ASSERT_TRUE(std::regex_search(output, counts,
                                      std::regex("answered ([0-9]+) refused ([0-9]+) earliest ([0-9.]+)")))
            << output;
        EXPECT_GE(std::stoi(counts[1]), connections) << output;
        EXPECT_GE(std::stod(counts[3]), 0.9) << output;
    }

    // The open connections of a source in a report line of the flood ("open 127.0.0.2=4 ..."); -1 for none.
    static int OpenOf(const std::string& report, const std::string& source)
    {
        const std::string key = " " + source + "=";
        const size_t at = report.find(key);
        return at == std::string::npos ? -1 : std::stoi(report.substr(at + key.size()));
    }
};

// 1,000 key exchanges sent as fixed bytes from one address, then 8 from each of 128 addresses, held open and made
// again as the server ends them: the one address is cut to its share and none of the 128 is starved, and password
// logons from 127.0.0.1 go through, one right after the first flood and 10 after the second, each within 20
// seconds, while a person takes 10 seconds at OpenSSH's password prompt and logs on.
TEST_F(ConnectionFlood, KeyExchangesFromOneAddressAndFromManyLeaveLogonsThrough)
{
    const fs::path first = m_folder / "first";
    const fs::path limit = m_folder / "limit";
    const fs::path second = m_folder / "second";
    const fs::path done = m_folder / "done";
    const fs::path settled = m_folder / "settled";
    auto flood = Flood("kex:127.0.0.2:1000 touch:" + first.string() + " await:" + limit.string() + " settle:@" +
                       limit.string() + " report touch:" + settled.string() + " await:" + second.string() +
                       " kex:127.0.1.0+128:1024 settle:@" +
                       limit.string() + " report reconnect:100 touch:" + done.string() + " await:" + done.string() +
                       "-go report");
    ASSERT_TRUE(WaitForStep(flood, first)) << flood.get().output << Log();
    const int most = LoggingOnLimit();
    ASSERT_GT(most, 0) << Log();
    std::ofstream(limit) << most;
    ASSERT_TRUE(WaitForStep(flood, settled)) << flood.get().output << Log();

    // One address holds all the room: a logon from another still goes through.
    const std::string askpass = (m_folder / "askpass.sh").string();
    std::ofstream(askpass) << "#!/bin/sh\necho \"" << m_account->Password() << "\"\n";
    const CommandRun once = Person(askpass, "-o StrictHostKeyChecking=no").get();
    EXPECT_EQ(once.status, 0) << once.output << Log();
    EXPECT_NE(once.output.find("typed"), std::string::npos) << once.output;
    std::ofstream(second).close();
    ASSERT_TRUE(WaitForStep(flood, done)) << flood.get().output << Log();

    const std::string slowAskpass = (m_folder / "slow-askpass.sh").string();
    std::ofstream(slowAskpass) << "#!/bin/sh\nsleep 10\necho \"" << m_account->Password() << "\"\n";
    auto slow = Person(slowAskpass, "-o StrictHostKeyChecking=no");
    EXPECT_EQ(Logons(10), "ran 10\n") << Log();
    const CommandRun person = slow.get();
    EXPECT_EQ(person.status, 0) << person.output << Log();
    EXPECT_NE(person.output.find("typed"), std::string::npos) << person.output;
    std::ofstream(done.string() + "-go").close();

    const std::string output = flood.get().output;
    std::istringstream lines(output);
    std::string alone, shared, after, totals;
    std::getline(lines, alone);
    std::getline(lines, shared);
    std::getline(lines, after);
    std::getline(lines, totals);
    EXPECT_EQ(alone, "open 127.0.0.2=" + std::to_string(most)) << output;
    // The room is shared: 129 sources, about 4 each. The one address's connections have stalled by then (they never
    // asked for the service), and a newcomer whose own source holds the most ends a stalled one of any source rather
    // than be refused: how many of them outlast the second flood depends on how fast it came, none at all when it
    // took longer than the stalling time, and only their most is checked.
    EXPECT_LE(OpenOf(shared, "127.0.0.2"), 5) << output;
    for (int i = 0; i < 128; ++i)
    {
        const int held = OpenOf(shared, "127.0.1." + std::to_string(i));
        EXPECT_GE(held, 2) << i << ": " << output;
        EXPECT_LE(held, 5) << i << ": " << output;
    }

    const std::string log = Log();
    EXPECT_NE(log.find("Connection closed to make room for a new connection: 127.0.0.2 had " +
                       std::to_string(most) + " of the connections that had not logged on, the most of any source"),
              std::string::npos)
        << log;
    // The descriptors never ran out.
    EXPECT_EQ(log.find("Error accepting incoming connection"), std::string::npos) << log;
    EXPECT_EQ(log.find("Too many"), std::string::npos) << log;
}

// On 127.0.0.1 a person confirms the host key during the key exchange and another is at the password prompt when
// 400 key exchanges sent as fixed bytes come from the same address (more than half of the 512 connections that
// may be logging on, not all of them) and stay past their 5 seconds to ask for the user-authentication service;
// then identification lines come from 127.0.0.2 at 400 a second. The room is made from the connections that
// stopped after their key exchange while 127.0.0.1 has the most, then from 127.0.0.2's own: both people log on.
TEST_F(ConnectionFlood, StoppedKeyExchangesAndIdentificationLinesGoBeforePeopleAtAPrompt)
{
    const fs::path go = m_folder / "go";
    const std::string askpass = (m_folder / "askpass.sh").string();
    std::ofstream(askpass) << "#!/bin/sh\n"
                              "case \"$1\" in\n"
                              "*'continue connecting'*) touch " << (m_folder / "at-host-key").string() << "; answer=yes;;\n"
                              "*) touch " << (m_folder / "at-password").string() << "; answer=\""
                           << m_account->Password() << "\";;\n"
                              "esac\n"
                              "while [ ! -e " << go.string() << " ]; do sleep 0.1; done\n"
                              "echo \"$answer\"\n";
    auto confirming = Person(askpass, "-o StrictHostKeyChecking=ask");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_folder / "at-host-key"); })) << Log();
    auto typing = Person(askpass, "-o StrictHostKeyChecking=no");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_folder / "at-password"); })) << Log();

    const fs::path flooded = m_folder / "flooded";
    // The wait of 6 seconds takes the exchanges past the 5 seconds after which one that has not asked for the
    // user-authentication service is ended before a connection still in its key exchange.
    auto flood = Flood("kex:127.0.0.1:400 settle:100000 wait:6 version:127.0.0.2:400:3 touch:" + flooded.string() +
                       " await:" + go.string() + " report");
    const bool reached = WaitForStep(flood, flooded);
    std::ofstream(go).close();
    ASSERT_TRUE(reached) << flood.get().output << Log();
    const CommandRun confirmed = confirming.get();
    EXPECT_EQ(confirmed.status, 0) << confirmed.output << Log();
    EXPECT_NE(confirmed.output.find("typed"), std::string::npos) << confirmed.output;
    const CommandRun typed = typing.get();
    EXPECT_EQ(typed.status, 0) << typed.output << Log();
    EXPECT_NE(typed.output.find("typed"), std::string::npos) << typed.output;
    const std::string output = flood.get().output;
    EXPECT_GT(OpenOf(output, "127.0.0.1"), 0) << output;

    const std::string log = Log();
    const std::string room = "Connection closed to make room for a new connection: ";
    EXPECT_TRUE(std::regex_search(log, std::regex(room + "127\\.0\\.0\\.1 had [0-9]+ of the connections that had not "
                                                         "logged on, the most of any source, and this one had "
                                                         "exchanged keys and not asked for the user-authentication "
                                                         "service within 5 seconds")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(room + "127\\.0\\.0\\.2 had [0-9]+ of the connections that had not "
                                                         "logged on, the most of any source, and this one had sent "
                                                         "its identification and not completed a key exchange")))
        << log;
    EXPECT_EQ(log.find("and this one was logging on"), std::string::npos) << log;
}

// 600 connections, each from an address of its own, that exchange keys, ask for the user-authentication service and
// then sit, more than may be logging on at once: password logons from 127.0.0.1 go through, 5 of 5 each within 20
// seconds, and 5 more while another person from 127.0.0.1 waits at OpenSSH's password prompt, who then logs on.
// The room is made from the connections that sit, of whatever source, not by refusing the newcomer whose source
// holds as many as any.
TEST_F(ConnectionFlood, ConnectionsSittingAtTheServiceFromAnAddressEachLeaveLogonsThrough)
{
    const fs::path ready = m_folder / "ready";
    const fs::path go = m_folder / "go";
    const MadeAtEnd release {go};
    auto flood = ServiceFlood("sit", "0 600 " + ready.string() + " " + go.string());
    ASSERT_TRUE(WaitForStep(flood, ready)) << flood.get().output << Log();
    const int most = LoggingOnLimit();
    ASSERT_GT(most, 0) << Log();

    EXPECT_EQ(Logons(5), "ran 5\n") << Log();

    const fs::path typed = m_folder / "typed";
    const MadeAtEnd answer {typed};
    auto person = Person(WaitingAskpass(typed), "-o StrictHostKeyChecking=no");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_folder / "at-password"); }, 60000)) << Log();
    EXPECT_EQ(Logons(5), "ran 5\n") << Log();
    std::ofstream(typed).close();
    const CommandRun waited = person.get();
    EXPECT_EQ(waited.status, 0) << waited.output << Log();
    EXPECT_NE(waited.output.find("typed"), std::string::npos) << waited.output;

    std::ofstream(go).close();
    const std::string output = flood.get().output;
    // The flood held the room: all but a few of the connections that may be logging on were its own.
    std::smatch sitting;
    ASSERT_TRUE(std::regex_search(output, sitting, std::regex("sitting ([0-9]+)"))) << output;
    EXPECT_GE(std::stoi(sitting[1]), most - 16) << output << Log();
    EXPECT_LE(std::stoi(sitting[1]), most) << output;
    const std::string log = Log();
    EXPECT_TRUE(std::regex_search(log, std::regex("Connection closed to make room for a new connection: 127\\.1\\.[0-9.]+ "
                                                  "had 1 of the connections that had not logged on, and this one had "
                                                  "asked for the user-authentication service")))
        << log;
    EXPECT_EQ(log.find("Error accepting incoming connection"), std::string::npos) << log;
}

// 600 connections, each from an address of its own, that exchange keys, try "none" and then sit, more than may be
// logging on at once, and one more made before them that tries "none" again every 10 seconds, as a client whose
// user answers its prompts does. Once those that sit have been silent for the 30 seconds a person may take at a
// prompt, password logons from 127.0.0.1 go through, 5 of 5 each within 20 seconds, the room made by
// ending one that has been silent so long; the one still answering, though it began to log on before all the
// others, is kept.
TEST_F(ConnectionFlood, ConnectionsSilentAfterTryingToLogOnMakeRoomForLogons)
{
    const fs::path ready = m_folder / "ready";
    const fs::path go = m_folder / "go";
    const MadeAtEnd release {go};
    auto flood = ServiceFlood("sit", "0 600 " + ready.string() + " " + go.string() + " " + m_account->Name());
    ASSERT_TRUE(WaitForStep(flood, ready)) << flood.get().output << Log();
    const int most = LoggingOnLimit();
    ASSERT_GT(most, 0) << Log();
    // Every connection that sits has by then been silent for longer, however long the flood took to sit down.
    std::this_thread::sleep_for(31s);

    EXPECT_EQ(Logons(5), "ran 5\n") << Log();
    std::ofstream(go).close();
    const std::string output = flood.get().output;
    std::smatch sitting;
    ASSERT_TRUE(std::regex_search(output, sitting, std::regex("sitting ([0-9]+)"))) << output;
    EXPECT_GE(std::stoi(sitting[1]), most - 16) << output << Log();
    EXPECT_NE(output.find("answering open"), std::string::npos) << output << Log();
    const std::string log = Log();
    const std::regex silent("Connection closed to make room for a new connection: 127\\.1\\.[0-9.]+ had 1 of the "
                            "connections that had not logged on(, the most of any source)?, and this one had tried "
                            "to log on and then sent nothing for 30 seconds");
    EXPECT_TRUE(std::regex_search(log, silent)) << log;
    EXPECT_EQ(log.find("and this one was logging on"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error accepting incoming connection"), std::string::npos) << log;
}

// Key exchanges sent as fixed bytes, 600 from an address each and then 100 a second from new addresses, come while
// a person on 127.0.0.1 reads OpenSSH's question whether to trust the host key, for 2, 5 and then 10 seconds, a
// wave for each. The person's connection, answered in its key exchange and owing only its NEWKEYS, is never ended
// to make room: the flood's own connections go, those still in their exchange and those that stopped after it,
// and the person logs on each time.
TEST_F(ConnectionFlood, APersonAtTheHostKeyQuestionOutlastsAWaveOfKeyExchanges)
{
    const int pauses[] = {2, 5, 10};
    std::string steps;
    for (int i = 0; i < 3; ++i)
        steps += " await:" + (m_folder / ("host-key-" + std::to_string(i))).string() + " kex:127." +
                 std::to_string(10 + i) + ".0.1+600:600 wave:127." + std::to_string(20 + i) + ".0.1:100:" +
                 (m_folder / ("logged-on-" + std::to_string(i))).string() + " touch:" +
                 (m_folder / ("waved-" + std::to_string(i))).string();
    // The scripts are written before the flood starts: a descriptor open for writing that the flood's process
    // inherited, while its thread started it, would keep a script from being run ("Text file busy").
    std::string askpasses[3];
    for (int i = 0; i < 3; ++i)
    {
        const std::string atHostKey = (m_folder / ("host-key-" + std::to_string(i))).string();
        askpasses[i] = (m_folder / ("askpass-" + std::to_string(i) + ".sh")).string();
        std::ofstream(askpasses[i]) << "#!/bin/sh\ncase \"$1\" in\n*'continue connecting'*) touch " << atHostKey
                                    << "; sleep " << pauses[i] << "; echo yes;;\n*) echo \"" << m_account->Password()
                                    << "\";;\nesac\n";
    }
    auto flood = Flood(steps);
    for (int i = 0; i < 3; ++i)
    {
        const fs::path atHostKey = m_folder / ("host-key-" + std::to_string(i));
        const CommandRun person = Person(askpasses[i], "-o StrictHostKeyChecking=ask").get();
        // The flood's steps go on whatever became of the person.
        std::ofstream(atHostKey, std::ios::app).close();
        std::ofstream(m_folder / ("logged-on-" + std::to_string(i))).close();
        EXPECT_EQ(person.status, 0) << pauses[i] << " seconds: " << person.output << Log();
        EXPECT_NE(person.output.find("typed"), std::string::npos) << pauses[i] << " seconds: " << person.output;
        // The next person comes once this wave has ended: a client in its key exchange, before the server's reply,
        // may be ended for a wave's newcomer as the flood's own are.
        ASSERT_TRUE(WaitForStep(flood, m_folder / ("waved-" + std::to_string(i)))) << flood.get().output;
    }
    const std::string output = flood.get().output;

    const std::string log = Log();
    EXPECT_EQ(log.find("make room for a new connection: 127.0.0.1 "), std::string::npos) << log;
    // The waves filled the room: their connections were ended for one another.
    EXPECT_TRUE(std::regex_search(log, std::regex("make room for a new connection: 127\\.[12][0-2]\\.[0-9.]+ had 1 ")))
        << output << log;
    EXPECT_EQ(log.find("Error accepting incoming connection"), std::string::npos) << log;
}

// 512 connections from 64 addresses, each sending a wrong password every 5 seconds and connecting again when the
// server closes it: password logons from 127.0.0.1 go through, 5 of 5 each within 20 seconds, as the wrong
// passwords of each address are checked one at a time and their pauses hold no thread; and each wrong password is
// answered no sooner than PAM's pause after a failure.
TEST_F(ConnectionFlood, WrongPasswordsFromManyAddressesLeaveLogonsThrough)
{
    WhileGuessing(512, 5, "password", [&] { EXPECT_EQ(Logons(5), "ran 5\n") << Log(); });
}

// On an idle server 200 connections from 20 addresses send a wrong password at once, more than there are threads
// to check passwords: a right one sent a moment later from 127.0.0.1 logs on and no thread of the server sleeps
// meanwhile, as the wrong ones' pauses hold no thread (a thread held for each pause would keep the right one
// waiting for three rounds of them), and each wrong one is answered after its pause all the same. The account's
// hash is a cheap one, so that the wrong passwords' checks cost little of a small machine's time.
TEST_F(ConnectionFlood, WrongPasswordsPausesHoldNoThread)
{
    ASSERT_TRUE(CheapHash());
    const std::string script = (m_folder / "at_once.py").string();
    std::ofstream(script)
        << "import socket, sys, threading, time, paramiko\n"
           "port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n"
           "def connect(source):\n"
           "    s = socket.create_connection(('127.0.0.1', port), 60, source_address=(source, 0))\n"
           "    t = paramiko.Transport(s)\n"
           "    t.banner_timeout = t.auth_timeout = 60\n"
           "    t.start_client(timeout=60)\n"
           "    return t\n"
           "wrong = [connect('127.1.200.%d' % (i % 20 + 1)) for i in range(200)]\n"
           "right = connect('127.0.0.1')\n"
           "go = threading.Barrier(201)\n"
           "took = []\n"
           "def guess(t):\n"
           "    go.wait()\n"
           "    start = time.monotonic()\n"
           "    try:\n"
           "        t.auth_password(user, 'not-the-password')\n"
           "    except paramiko.AuthenticationException:\n"
           "        took.append(time.monotonic() - start)\n"
           "threads = [threading.Thread(target=guess, args=(t,)) for t in wrong]\n"
           "for thread in threads: thread.start()\n"
           "go.wait()\n"
           "time.sleep(0.3)\n"
           "start = time.monotonic()\n"
           "right.auth_password(user, password)\n"
           "print('right %s after %.2f s' % (right.is_authenticated(), time.monotonic() - start))\n"
           "for thread in threads: thread.join()\n"
           "print('wrong %d earliest %.2f' % (len(took), min(took or [0])))\n"
           "for t in wrong + [right]: t.close()\n";
    CommandRun run;
    EXPECT_EQ(MostAsleepWhile(m_server.Pid(), [&] {
                  run = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " +
                                   m_account->Name() + " \"" + m_account->Password() + "\" 2>&1");
              }),
              0);
    ASSERT_TRUE(std::regex_search(run.output, std::regex("right True after [0-9.]+ s"))) << run.output << Log();
    std::smatch wrong;
    ASSERT_TRUE(std::regex_search(run.output, wrong, std::regex("wrong ([0-9]+) earliest ([0-9.]+)"))) << run.output;
    EXPECT_EQ(wrong[1], "200") << run.output;
    EXPECT_GE(std::stod(wrong[2]), 0.9) << run.output;
}

// Keyboard-interactive asking the system password first, beside "password".
class SystemPasswordFlood : public ConnectionFlood
{
protected:
    void Configure() override
    {
        // The RADIUS server is never asked: the system password is refused first.
        ConfigureRadius(FreePort(), 0);
        SetConfigMultiString("Authentications Allowed", {"password", "keyboard-interactive"});
    }
};

// 64 addresses x 4 connections answering keyboard-interactive's system password wrongly, each again as soon as it is
// answered, connecting again when the server closes it: password logons from 127.0.0.1 go through, 5 of 5 each
// within 5 seconds, and no thread of the server sleeps meanwhile, as these checks take their source's turn and
// their pauses are answered by a timer as wrong passwords' are; each wrong answer is still refused no sooner than
// PAM's pause.
TEST_F(SystemPasswordFlood, WrongKeyboardInteractivePasswordsLeaveLogonsThrough)
{
    WhileGuessing(256, 0, "keyboard-interactive", [&] {
        std::string logons;
        EXPECT_EQ(MostAsleepWhile(m_server.Pid(), [&] { logons = Logons(5, 5); }), 0);
        EXPECT_EQ(logons, "ran 5\n") << Log();
    });
    EXPECT_NE(Log().find("Keyboard interactive failed to logon with password for user"), std::string::npos) << Log();
}
}
