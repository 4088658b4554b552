// What a hostile or careless client tries against the real server, with real clients: user names that are paths,
// objects planted in a key folder, an account's name in other letter cases, unknown names, more connections than
// descriptors, reloads during re-keying, forwarding requests cut short or refused, restarts and a user database
// edited while its users log on.

#include "LogonInteropFixture.h"
#include "WaitUntil.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace
{
class HostileClient : public LogonInterop
{
protected:
    std::string RunPython(const std::string& name, const std::string& body, const std::string& arguments)
    {
        const std::string script = (m_folder / name).string();
        std::ofstream(script) << "import sys, threading, paramiko\n" << body;
        return RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + arguments).output;
    }

    // A script's start: a paramiko transport to the server, logged on with the password PasswordArguments passes.
    static inline const std::string kLoggedOnTransport = "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                                                         "t.start_client(timeout=60)\n"
                                                         "t.auth_password(sys.argv[2], sys.argv[3])\n";
    std::string PasswordArguments() const { return m_account->Name() + " \"" + m_account->Password() + "\""; }

    std::string MakePemKey(const std::string& name)
    {
        const std::string path = (m_folder / name).string();
        RunCommand("ssh-keygen -q -m PEM -t ecdsa -b 256 -N \"\" -f " + path);
        return path;
    }
};

TEST_F(HostileClient, ANameThatIsAPathReachesNoFolderAndHoldsNoWorker)
{
    // A folder the administrator owns, holding a FIFO: reading it would wait for a writer that never comes.
    const fs::path trap = m_folder / "trap";
    fs::create_directories(trap);
    fs::permissions(trap, fs::perms(0755));
    ASSERT_EQ(mkfifo((trap / "waiting.pub").c_str(), 0644), 0);
    const std::string key = MakePemKey("hostile");
    StartServer();
    // 40 connections name the folder through the key folder template's "%USER%" at once, and while they are on the
    // way a real account logs on with its password.
    const std::string output =
        RunPython("paths.py",
                  "port, account, password, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]\n"
                  "results = []\n"
                  "def hostile():\n"
                  "    t = paramiko.Transport(('127.0.0.1', port))\n"
                  "    try:\n"
                  "        t.start_client(timeout=60)\n"
                  "        t.auth_publickey('../trap', paramiko.ECDSAKey.from_private_key_file(key))\n"
                  "        results.append('accepted')\n"
                  "    except paramiko.AuthenticationException:\n"
                  "        results.append('refused')\n"
                  "    except Exception as e:\n"
                  "        results.append(type(e).__name__)\n"
                  "    t.close()\n"
                  "threads = [threading.Thread(target=hostile) for _ in range(40)]\n"
                  "for thread in threads: thread.start()\n"
                  "t = paramiko.Transport(('127.0.0.1', port))\n"
                  "t.start_client(timeout=60)\n"
                  "t.auth_timeout = 20\n"
                  "try:\n"
                  "    t.auth_password(account, password)\n"
                  "    print('logon', 'ok' if t.is_authenticated() else 'refused')\n"
                  "except Exception as e:\n"
                  "    print('logon', type(e).__name__)\n"
                  "t.close()\n"
                  "for thread in threads: thread.join(120)\n"
                  "print('refused', results.count('refused'), 'of', len(results))\n",
                  m_account->Name() + " \"" + m_account->Password() + "\" " + key);
    EXPECT_EQ(output, "logon ok\nrefused 40 of 40\n") << Log();
    EXPECT_EQ(Log().find("trap' for matching public key"), std::string::npos) << Log();
    // The same answer as for a key that matches nothing.
    EXPECT_GE(m_server.CountInOutput("No matching public key found"), 40) << Log();
}

TEST_F(HostileClient, AKeyFolderIsReadOnlyForItsRegularFiles)
{
    const std::string good = MakePemKey("good");
    Authorize(good);
    const std::string linked = MakePemKey("linked");
    const std::string stranger = MakePemKey("stranger");
    const fs::path keys = m_folder / "keys" / m_account->Name();
    ASSERT_EQ(mkfifo((keys / "fifo.pub").c_str(), 0644), 0);
    ASSERT_EQ(mknod((keys / "device.pub").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << "/dev/zero's numbers";
    {
        std::ofstream big(keys / "big.pub");
        big << std::ifstream(good + ".pub").rdbuf();
    }
    fs::resize_file(keys / "big.pub", 100u << 20);
    fs::create_symlink(linked + ".pub", keys / "link.pub");
    StartServer();

    // A key that matches nothing passes every entry once.
    const std::string attempt = "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                                "t.start_client(timeout=60)\n"
                                "try:\n"
                                "    t.auth_publickey(sys.argv[2], paramiko.ECDSAKey.from_private_key_file(sys.argv[3]))\n"
                                "    print('accepted')\n"
                                "except paramiko.AuthenticationException:\n"
                                "    print('refused')\n"
                                "t.close()\n";
    EXPECT_EQ(RunPython("attempt.py", attempt, m_account->Name() + " " + stranger), "refused\n") << Log();
    for (const char* skipped : {"fifo.pub was passed by: it is not a regular file",
                                "device.pub was passed by: it is not a regular file",
                                "big.pub was passed by: it is larger than 262144 bytes",
                                "link.pub was passed by: it is a link"})
        EXPECT_EQ(m_server.CountInOutput(skipped), 1) << skipped << "\n" << Log();
    EXPECT_EQ(RunPython("attempt.py", attempt, m_account->Name() + " " + linked), "refused\n") << Log();
    EXPECT_EQ(RunPython("attempt.py", attempt, m_account->Name() + " " + good), "accepted\n") << Log();
    const CommandRun ssh = RunCommand(Ssh("-o PreferredAuthentications=publickey -i " + good));
    EXPECT_NE(ssh.output.find("Authenticated to 127.0.0.1"), std::string::npos) << ssh.output;
}

TEST_F(HostileClient, EveryLetterCaseOfANameIsTheOneAccount)
{
    // The account has a key: its password alone gets partial success, whichever way its name is typed.
    SetConfigMultiString("Authentications Required", {"publickey"});
    SetConfigDword("Allow Password Only", 1);
    const std::string key = MakePemKey("own");
    Authorize(key);
    StartServer();
    std::string upper = m_account->Name();
    std::string mixed = m_account->Name();
    for (size_t i = 0; i < upper.size(); ++i)
    {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
        if (i % 2 == 0)
            mixed[i] = upper[i];
    }
    const std::string output =
        RunPython("cases.py",
                  "port, password, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n"
                  "for name in sys.argv[4:]:\n"
                  "    t = paramiko.Transport(('127.0.0.1', port))\n"
                  "    t.start_client(timeout=60)\n"
                  "    try:\n"
                  "        print('password', t.auth_password(name, password))\n"
                  "    except paramiko.AuthenticationException:\n"
                  "        print('password refused')\n"
                  "    t.close()\n"
                  "    t = paramiko.Transport(('127.0.0.1', port))\n"
                  "    t.start_client(timeout=60)\n"
                  "    try:\n"
                  "        print('key', t.auth_publickey(name, paramiko.ECDSAKey.from_private_key_file(key)))\n"
                  "    except paramiko.AuthenticationException:\n"
                  "        print('key refused')\n"
                  "    t.close()\n",
                  "\"" + m_account->Password() + "\" " + key + " " + m_account->Name() + " " + upper + " " + mixed);
    std::string expected;
    for (int i = 0; i < 3; ++i)
        expected += "password ['publickey']\nkey []\n";
    EXPECT_EQ(output, expected) << Log();
    // The log names the account as it is, whatever was typed.
    for (const std::string& typed : {upper, mixed})
    {
        const std::string log = Log();
        const size_t line = log.find("Client specified user name " + typed + ", resolved as ");
        ASSERT_NE(line, std::string::npos) << log;
        const std::string resolved = log.substr(line, log.find_first_of("\r\n", line) - line);
        EXPECT_EQ(resolved.substr(resolved.size() - m_account->Name().size() - 1), "\\" + m_account->Name())
            << resolved;
    }
    EXPECT_FALSE(fs::exists(m_folder / "keys" / upper));
    EXPECT_FALSE(fs::exists(m_folder / "keys" / mixed));
}

// Neither an unknown name nor a locked account is refused before the PAM stack's conversation (and its delay): the
// time of the answer tells neither apart from a wrong password.
TEST_F(HostileClient, AnUnknownNameAndALockedAccountTakeTheConversationOfAnAccount)
{
    // The PAM service of the test, with each authentication recorded before pam_unix decides it.
    const fs::path confdir = m_folder / "pam.d";
    fs::create_directories(confdir);
    const fs::path attempts = m_folder / "attempts.log";
    const fs::path recorder = m_folder / "record.sh";
    std::ofstream(recorder) << "#!/bin/sh\necho \"$PAM_TYPE $PAM_USER\" >> " << attempts.string() << "\n";
    fs::permissions(recorder, fs::perms(0755));
    {
        std::ifstream stock(fs::path(m_pam->Folder()) / "dravik");
        std::ofstream(confdir / "dravik") << "auth optional pam_exec.so quiet " << recorder.string() << "\n"
                                          << stock.rdbuf();
    }
    m_server.Start({"DRAVIK_PAM_CONFDIR=" + confdir.string()});
    ASSERT_TRUE(m_server.WaitForOutput("has started")) << m_server.Output();
    m_port = m_server.Port();
    EXPECT_EQ(ParamikoAs("nosuchaccount42", "some password"), "AuthenticationException\n") << Log();
    EXPECT_EQ(Paramiko("not the password"), "AuthenticationException\n") << Log();
    ASSERT_TRUE(m_account->Lock());
    EXPECT_EQ(Paramiko(m_account->Password()), "AuthenticationException\n") << Log();
    std::ifstream file(attempts);
    const std::string recorded(std::istreambuf_iterator<char>(file), {});
    EXPECT_NE(recorded.find("auth nosuchaccount42\n"), std::string::npos) << recorded;
    const std::string account = "auth " + m_account->Name() + "\n";
    const size_t first = recorded.find(account);
    ASSERT_NE(first, std::string::npos) << recorded;
    EXPECT_NE(recorded.find(account, first + 1), std::string::npos) << "the locked account's attempt: " << recorded;
}

TEST_F(HostileClient, SilentConnectionsBeyondTheDefaultDescriptorLimitLeaveRoomForALogon)
{
    constexpr int kSilent = 1100;
    rlimit original {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 4096)
        GTEST_SKIP() << "the hard limit of open files is " << original.rlim_max;
    // The server starts under the soft limit that systemd gives a service; the test itself needs its own room.
    rlimit lowered = original;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    StartServer();
    rlimit raised = original;
    raised.rlim_cur = original.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_NE(Log().find("Open file limit: " + std::to_string(original.rlim_max)), std::string::npos) << Log();

    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i)
    {
        const int s = ConnectFrom("127.0.0.1", m_port);
        ASSERT_GE(s, 0) << "connection " << i;
        silent.push_back(s);
    }
    // Each has been taken in when the server's version line has come on it.
    int greeted = 0;
    for (int s : silent)
    {
        pollfd entry {s, POLLIN, 0};
        char line[256];
        if (poll(&entry, 1, 60000) > 0 && read(s, line, sizeof line) > 0 && std::string(line, 4) == "SSH-")
            ++greeted;
    }
    EXPECT_EQ(greeted, kSilent);
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n") << Log();
    for (int s : silent)
        close(s);
    setrlimit(RLIMIT_NOFILE, &original);
}

// Makes the file when it goes, so that a script that waits for it ends also when the test stops early.
struct MadeAtEnd
{
    fs::path path;
    ~MadeAtEnd() { std::ofstream(path).close(); }
};

// Connections that send nothing, from a thread of their own: first a number held at once, then a steady stream at
// a rate, the newest of them held and the older closed on this side.
class SilentFlood
{
public:
    explicit SilentFlood(int port) : m_port(port) {}
    ~SilentFlood()
    {
        Stop();
        for (int s : m_open)
            close(s);
    }

    // False when a connection could not be made.
    bool Hold(int count)
    {
        m_held = count;
        for (int i = 0; i < count; ++i)
            if (!ConnectOne())
                return false;
        return true;
    }
    // The newest connection's end: the server has taken it in once its version line has come.
    int Newest() const { return m_open.back(); }

    void Start(int perSecond)
    {
        m_thread = std::thread([this, perSecond] {
            const auto period = std::chrono::microseconds(1000000 / perSecond);
            auto next = std::chrono::steady_clock::now();
            while (!m_stop)
            {
                next += period;
                std::this_thread::sleep_until(next);
                if (ConnectOne())
                    ++m_made;
            }
        });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int Made() const { return m_made; }

private:
    bool ConnectOne()
    {
        const int s = ConnectFrom("127.0.0.1", m_port);
        if (s < 0)
            return false;
        m_open.push_back(s);
        if (static_cast<int>(m_open.size()) > m_held)
        {
            close(m_open.front());
            m_open.pop_front();
        }
        return true;
    }

    int m_port;
    int m_held = 0;
    std::deque<int> m_open;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_made {0};
};

// Under a hard limit of 1,024 descriptors that the server cannot raise, 1,100 connections that send nothing come,
// then more at a steady rate: those that have not logged on hold half the descriptors at most, the oldest silent
// ones give way to the new, and no logon in progress is ended. A person who takes 10 seconds at OpenSSH's password
// prompt logs on, so does a client from another address that waits 10 seconds between its key exchange and its
// password, each of 20 password logons runs its command, and a session logged on before it all opens a new
// channel; the log tells of the limit when it is reached and, a minute later, of what it turned away.
class HostileFlood : public HostileClient
{
protected:
    void LogonsThroughAFloodOf(int perSecond);
};

TEST_F(HostileFlood, FiftySilentConnectionsASecondEndNoLogonInProgress)
{
    LogonsThroughAFloodOf(50);
}

TEST_F(HostileFlood, FourHundredSilentConnectionsASecondEndNoLogonInProgress)
{
    LogonsThroughAFloodOf(400);
}

void HostileFlood::LogonsThroughAFloodOf(int perSecond)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build's checker of object types needs descriptors of its own (see the test below): it aborts
    // a server that runs out of them on a sound object.
    GTEST_SKIP() << "the sanitizer build's checker needs descriptors of its own";
#endif
    constexpr int kHeld = 1100;
    rlimit own {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_cur < 2 * kHeld)
        GTEST_SKIP() << "the test's own limit of open files is " << own.rlim_cur;
    m_server.SetLauncher({"prlimit", "--nofile=1024:1024", "--"});
    StartServer();
    EXPECT_NE(Log().find("Open file limit: 1024"), std::string::npos) << Log();

    // Logged on before the flood; runs a command on a new channel once told to.
    const fs::path ready = m_folder / "ready";
    const fs::path go = m_folder / "go";
    auto held = std::async(std::launch::async, [&] {
        return RunPython("held.py",
                         kLoggedOnTransport + "import os, time\n"
                                              "open(sys.argv[4], 'w').close()\n"
                                              "while not os.path.exists(sys.argv[5]):\n"
                                              "    time.sleep(0.1)\n"
                                              "c = t.open_session(timeout=30)\n"
                                              "c.exec_command('echo channel')\n"
                                              "print(c.makefile().read().decode().strip())\n"
                                              "t.close()\n",
                         PasswordArguments() + " " + ready.string() + " " + go.string());
    });
    // Told before the future's end is waited for, also when the test stops early.
    const MadeAtEnd release {go};
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); })) << Log();

    SilentFlood flood(m_port);
    ASSERT_TRUE(flood.Hold(kHeld));
    pollfd newest {flood.Newest(), POLLIN, 0};
    ASSERT_EQ(poll(&newest, 1, 60000), 1) << Log();
    flood.Start(perSecond);

    // A person at OpenSSH's password prompt for 10 seconds.
    const std::string askpass = (m_folder / "slow-askpass.sh").string();
    std::ofstream(askpass) << "#!/bin/sh\nsleep 10\necho \"" << m_account->Password() << "\"\n";
    chmod(askpass.c_str(), 0755);
    auto typed = std::async(std::launch::async, [&] {
        return RunCommand("SSH_ASKPASS=" + askpass + " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 setsid ssh -F /dev/null "
                          "-o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o ConnectTimeout=30 "
                          "-o PreferredAuthentications=password -p " + std::to_string(m_port) + " " +
                          m_account->Name() + "@127.0.0.1 echo typed 2>&1");
    });
    // A client that waits 10 seconds between its key exchange and its password, from an address of its own: on the
    // flood's it would, 5 seconds after its key exchange, be the first to go.
    auto slow = std::async(std::launch::async, [&] {
        return RunPython("slow.py",
                         "import socket, time\n"
                         "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), 60, ('127.0.0.3', 0))\n"
                         "t = paramiko.Transport(s)\n"
                         "t.start_client(timeout=60)\n"
                         "time.sleep(10)\n"
                         "t.auth_password(sys.argv[2], sys.argv[3])\n"
                         "c = t.open_session(timeout=30)\n"
                         "c.exec_command('echo slow')\n"
                         "print(c.makefile().read().decode().strip())\n"
                         "t.close()\n",
                         PasswordArguments());
    });
    // 20 password logons, one after another, each running a command.
    const std::string logons =
        RunPython("logons.py",
                  "ran = 0\n"
                  "for i in range(20):\n"
                  "    t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                  "    try:\n"
                  "        t.start_client(timeout=60)\n"
                  "        t.auth_password(sys.argv[2], sys.argv[3])\n"
                  "        c = t.open_session(timeout=30)\n"
                  "        c.exec_command('echo run %d' % i)\n"
                  "        out = c.makefile().read().decode().strip()\n"
                  "        if out == 'run %d' % i:\n"
                  "            ran += 1\n"
                  "        else:\n"
                  "            print('logon', i, repr(out), c.recv_exit_status())\n"
                  "    except Exception as e:\n"
                  "        print('logon', i, type(e).__name__, e)\n"
                  "    t.close()\n"
                  "print('ran', ran)\n",
                  PasswordArguments());
    EXPECT_EQ(logons, "ran 20\n") << Log();
    const CommandRun person = typed.get();
    EXPECT_EQ(person.status, 0) << person.output << Log();
    EXPECT_NE(person.output.find("typed"), std::string::npos) << person.output;
    EXPECT_EQ(slow.get(), "slow\n") << Log();
    std::ofstream(go).close();
    EXPECT_EQ(held.get(), "channel\n") << Log();
    flood.Stop();
    EXPECT_GT(flood.Made(), 0);

    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "512 connections have not logged on, the most that may at once (half the open file "
                           "limit of 1024)"),
              1)
        << log;
    EXPECT_NE(log.find("Connection closed to make room for a new connection"), std::string::npos) << log;
    // The descriptors never ran out.
    EXPECT_EQ(log.find("Error accepting incoming connection"), std::string::npos) << log;
    EXPECT_EQ(log.find("Too many"), std::string::npos) << log;
    // A minute after the limit was reached, the count of what it turned away.
    EXPECT_TRUE(m_server.WaitForOutput("In the last minute ", 1, 90000)) << Log();
    EXPECT_NE(Log().find("connections that had not logged on were ended to make room for new ones, and 0 new "
                         "connections were refused, as 512 connections at most may be logging on at once"),
              std::string::npos)
        << Log();
}

// At the limit of connections that have not logged on, with every one of them from 127.0.0.1 and logging on (each
// has asked for the user-authentication service: each may be a person at a prompt), a new connection from 127.0.0.1
// is refused rather than one of them ended, while one from 127.0.0.2 ends one of them, as 127.0.0.1 has the most:
// the rest stay, one of them then logs on and runs its command, and once they are gone new connections from
// 127.0.0.1 are served again.
TEST_F(HostileClient, OneAddressLoggingOnAtTheLimitIsRefusedItsOwnNewConnectionsAndGivesWayToAnother)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer build's checker needs descriptors of its own";
#endif
    // Half of 400 descriptors: 200 connections may be logging on at once (the server holds some 120 itself).
    constexpr int kLimit = 200;
    m_server.SetLauncher({"prlimit", "--nofile=400:400", "--"});
    StartServer();
    const fs::path ready = m_folder / "ready";
    const fs::path go = m_folder / "go";
    auto loggingOn = std::async(std::launch::async, [&] {
        return RunPython("logging_on.py",
                         "import os, time\n"
                         "port, count = int(sys.argv[1]), int(sys.argv[4])\n"
                         "transports = [paramiko.Transport(('127.0.0.1', port)) for _ in range(count)]\n"
                         "def ask(t):\n"
                         "    t.start_client(timeout=60)\n"
                         "    try:\n"
                         "        t.auth_none(sys.argv[2])\n"
                         "    except paramiko.BadAuthenticationType:\n"
                         "        pass\n"
                         "threads = [threading.Thread(target=ask, args=(t,)) for t in transports]\n"
                         "for thread in threads: thread.start()\n"
                         "for thread in threads: thread.join()\n"
                         "print('asked', sum(t.is_active() for t in transports))\n"
                         "open(sys.argv[5], 'w').close()\n"
                         "while not os.path.exists(sys.argv[6]):\n"
                         "    time.sleep(0.1)\n"
                         "print('active', sum(t.is_active() for t in transports))\n"
                         "t = next(t for t in transports if t.is_active())\n"
                         "t.auth_password(sys.argv[2], sys.argv[3])\n"
                         "c = t.open_session(timeout=30)\n"
                         "c.exec_command('echo still here')\n"
                         "print(c.makefile().read().decode().strip())\n"
                         "for t in transports: t.close()\n",
                         PasswordArguments() + " " + std::to_string(kLimit) + " " + ready.string() + " " +
                             go.string());
    });
    const MadeAtEnd release {go};
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }, 120000)) << Log();

    // Closed at once, before the server's version line.
    const int refused = ConnectFrom("127.0.0.1", m_port);
    ASSERT_GE(refused, 0);
    pollfd entry {refused, POLLIN, 0};
    char line[256];
    EXPECT_EQ(poll(&entry, 1, 30000), 1) << Log();
    EXPECT_EQ(read(refused, line, sizeof line), 0) << Log();
    close(refused);
    // Served, and one of 127.0.0.1's is ended for it.
    const auto greeted = [&](const char* source) {
        const int s = ConnectFrom(source, m_port);
        if (s < 0)
            return std::string();
        pollfd answer {s, POLLIN, 0};
        const ssize_t got = poll(&answer, 1, 30000) == 1 ? read(s, line, sizeof line) : 0;
        close(s);
        return std::string(line, static_cast<size_t>(std::max<ssize_t>(0, got)));
    };
    EXPECT_EQ(greeted("127.0.0.2").rfind("SSH-2.0-", 0), 0u) << Log();
    ASSERT_TRUE(m_server.WaitForOutput("Connection closed to make room for a new connection: 127.0.0.1 had 200 of "
                                       "the connections that had not logged on, the most of any source, and this "
                                       "one was logging on"))
        << Log();
    std::ofstream(go).close();
    EXPECT_EQ(loggingOn.get(), "asked 200\nactive 199\nstill here\n") << Log();
    // Room again once they have gone: the server's version line comes.
    ASSERT_TRUE(WaitUntil([&] { return m_server.CountInOutput("Connection closed") >= kLimit + 1; })) << Log();
    EXPECT_EQ(greeted("127.0.0.1").rfind("SSH-2.0-", 0), 0u) << Log();
    EXPECT_EQ(m_server.CountInOutput("200 connections have not logged on, the most that may at once (half the "
                                     "open file limit of 400)"),
              1)
        << Log();
    EXPECT_EQ(m_server.CountInOutput("Connection closed to make room"), 1) << Log();
    EXPECT_TRUE(m_server.WaitForOutput("In the last minute 1 connections that had not logged on were ended to make "
                                       "room for new ones, and 1 new connections were refused",
                                       1, 90000))
        << Log();
}

// Out of descriptors, every outstanding accept fails again after each back-off: the failures are logged once a
// minute, and the server takes connections again once it has room.
TEST_F(HostileClient, FailedAcceptsAreLoggedOnceAMinute)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker of the sanitizer build tests whether an object's memory is readable through
    // a pipe of its own when its type cache misses: a process without descriptors is told of an invalid vptr on a
    // sound object and aborted. Such a server cannot be run out of descriptors.
    GTEST_SKIP() << "the sanitizer build's checker needs descriptors of its own";
#endif
    StartServer();
    // The start-up's own reload has come and gone, so the count below is of what the server keeps open, not of
    // what its start-up holds for a moment.
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    const pid_t server = m_server.Pid();
    const auto openDescriptors = [server] {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server) + "/fd"))
            ++count;
        return count;
    };
    rlimit original {};
    ASSERT_EQ(prlimit(server, RLIMIT_NOFILE, nullptr, &original), 0);
    const rlimit tight {static_cast<rlim_t>(openDescriptors() + 8), original.rlim_max};
    ASSERT_EQ(prlimit(server, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<int> silent;
    for (int i = 0; i < 64; ++i)
    {
        const int s = ConnectFrom("127.0.0.1", m_port);
        ASSERT_GE(s, 0) << "connection " << i;
        silent.push_back(s);
    }
    const std::string failed = "Error accepting incoming connection: ";
    EXPECT_TRUE(m_server.WaitForOutput(failed)) << Log();
    // Two seconds without descriptors: one line.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(prlimit(server, RLIMIT_NOFILE, &original, nullptr), 0);
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n") << Log();
    EXPECT_EQ(CountOf(Log(), failed), 1) << Log();
    for (int s : silent)
        close(s);
}

TEST_F(HostileClient, ReloadsWhileSixConnectionsReKeyDropNone)
{
    StartServer();
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    // Six transports log on and then re-key one after another until told to stop, each at least three times.
    const fs::path stop = m_folder / "stop";
    const fs::path ready = m_folder / "ready";
    auto rekeying = std::async(std::launch::async, [&] {
        return RunPython("rekey.py",
                         "port, account, password, stop, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3], "
                         "sys.argv[4], sys.argv[5]\n"
                         "import os\n"
                         "counts, failures, logged_on, lock = [0] * 6, [], [], threading.Lock()\n"
                         "def rekey(index):\n"
                         "    t = paramiko.Transport(('127.0.0.1', port))\n"
                         "    try:\n"
                         "        t.start_client(timeout=60)\n"
                         "        t.auth_password(account, password)\n"
                         "        with lock:\n"
                         "            logged_on.append(index)\n"
                         "            if len(logged_on) == 6:\n"
                         "                open(ready, 'w').close()\n"
                         "        while not os.path.exists(stop) or counts[index] < 3:\n"
                         "            t.renegotiate_keys()\n"
                         "            counts[index] += 1\n"
                         "    except Exception as e:\n"
                         "        failures.append(repr(e))\n"
                         "    t.close()\n"
                         "threads = [threading.Thread(target=rekey, args=(i,)) for i in range(6)]\n"
                         "for thread in threads: thread.start()\n"
                         "for thread in threads: thread.join()\n"
                         "print('failures', failures)\n"
                         "print('idle', [i for i in range(6) if counts[i] < 3])\n",
                         m_account->Name() + " \"" + m_account->Password() + "\" " + stop.string() + " " +
                             ready.string());
    });
    // Once all six are logged on, the settings are written five times, each once the server has read the last
    // again, so that every write is a reload of its own while the transports re-key (writes closer together than
    // the server's delay after a change are read in one reload).
    const bool loggedOn = WaitUntil([&] { return fs::exists(ready); }, 120000);
    EXPECT_TRUE(loggedOn) << Log();
    const int before = m_server.Reloads();
    for (int i = 0; loggedOn && i < 5; ++i)
    {
        SetConfigDword("Idle Timeout", 600 + i);
        EXPECT_TRUE(m_server.WaitForReloads(before + i + 1)) << Log();
    }
    std::ofstream(stop).close();
    EXPECT_EQ(rekeying.get(), "failures []\nidle []\n") << Log();
}

TEST_F(HostileClient, ForwardingRequestsCutShortOrRefusedKeepTheConnection)
{
    SetConfigMultiString("Access Control", {"Everyone,allow,login shell exec remoteforward"});
    StartServer();
    const std::string output =
        RunPython("forward.py",
                  kLoggedOnTransport +
                  "def ask(name, *fields):\n"
                  "    print(name, 'failure' if t.global_request(name, fields, wait=True) is None else 'success')\n"
                  "ask('tcpip-forward', '127.0.0.1')\n"
                  "ask('tcpip-forward')\n"
                  "ask('cancel-tcpip-forward', '127.0.0.1')\n"
                  "ask('tcpip-forward', '127.0.0.1', 80)\n"
                  "ask('tcpip-forward', '127.0.0.1', 0)\n"
                  "channel = t.open_session(timeout=30)\n"
                  "channel.exec_command('echo still here')\n"
                  "print(channel.makefile().read().decode().strip())\n"
                  "t.close()\n",
                  PasswordArguments());
    EXPECT_EQ(output, "tcpip-forward failure\ntcpip-forward failure\ncancel-tcpip-forward failure\n"
                      "tcpip-forward failure\ntcpip-forward success\nstill here\n")
        << Log();
    EXPECT_NE(Log().find("The remote forward request packet was invalid"), std::string::npos) << Log();
    EXPECT_NE(Log().find("Failed to bind to 127.0.0.1:80 for remote forwarding: Permission denied"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("Unexpected socket error"), std::string::npos) << Log();
}

// A window adjust for a channel whose close both sides have sent, as paramiko may send while it closes a channel
// that another of its threads reads, is dropped: the connection and its next channel go on. It used to end the
// connection ("message for a channel that is not open").
TEST_F(HostileClient, AWindowAdjustAfterAChannelsCloseKeepsTheConnection)
{
    StartServer();
    const std::string output =
        RunPython("late.py",
                  kLoggedOnTransport + "import time\n"
                                       "from paramiko.message import Message\n"
                                       "from paramiko.common import cMSG_CHANNEL_WINDOW_ADJUST\n"
                                       "channel = t.open_session(timeout=60)\n"
                                       "channel.exec_command('/bin/true')\n"
                                       "channel.recv_exit_status()\n"
                                       "channel.close()\n"
                                       "deadline = time.time() + 60\n"
                                       "while t._channels.get(channel.chanid) is not None and \\\n"
                                       "        time.time() < deadline:\n"
                                       "    time.sleep(0.01)\n"
                                       "message = Message()\n"
                                       "message.add_byte(cMSG_CHANNEL_WINDOW_ADJUST)\n"
                                       "message.add_int(channel.remote_chanid)\n"
                                       "message.add_int(65536)\n"
                                       "t._send_user_message(message)\n"
                                       "try:\n"
                                       "    second = t.open_session(timeout=20)\n"
                                       "    second.exec_command('echo alive')\n"
                                       "    print(second.makefile().read().decode().strip(),\n"
                                       "          second.recv_exit_status())\n"
                                       "except paramiko.SSHException:\n"
                                       "    print('ended', t.is_active())\n"
                                       "t.close()\n",
                  PasswordArguments());
    EXPECT_EQ(output, "alive 0\n") << Log();
    EXPECT_EQ(Log().find("message for a channel that is not open"), std::string::npos) << Log();
}

// A NUL would end a subsystem's name, a host or a command where it becomes a C string, and the part before it would be
// served: each such request is refused whole and logged with its NUL as "%00", where the same request without the
// NUL is served, and the connection goes on. A refusal keeps its turn among the replies the session still owes.
TEST_F(HostileClient, ARequestWhoseTextHoldsANulIsRefusedNotCut)
{
    SetConfigMultiString("Access Control", {"Everyone,allow,login shell exec sftp portforward remoteforward"});
    StartServer();
    const fs::path files = m_folder / "files";
    fs::create_directories(files);
    fs::permissions(files, fs::perms::all);
    const std::string output = RunPython(
        "nul.py",
        "import logging, os, socket, time\n"
        "from paramiko.common import cMSG_CHANNEL_REQUEST, MSG_CHANNEL_FAILURE, MSG_CHANNEL_SUCCESS\n"
        "from paramiko.message import Message\n"
        "logging.disable(logging.CRITICAL)\n"
        "files = sys.argv[4]\n"
        "listener = socket.socket()\n"
        "listener.bind(('127.0.0.1', 0))\n"
        "listener.listen(4)\n"
        "listener.setblocking(False)\n"
        "def connected():\n"
        "    try:\n"
        "        listener.accept()[0].close()\n"
        "        return 'connected'\n"
        "    except BlockingIOError:\n"
        "        return 'no connection'\n" +
            kLoggedOnTransport +
            // The first program's start answers once the account's environment is loaded: the refusal of the
            // request that follows it at once comes after that answer. The program outlives both answers: a
            // channel closed once its program ended answers no request that comes after.
            "answers = []\n"
            "handlers = t._channel_handler_table\n"
            "t._channel_handler_table = dict(handlers)\n"
            "t._channel_handler_table[MSG_CHANNEL_SUCCESS] = lambda channel, m: answers.append('success')\n"
            "t._channel_handler_table[MSG_CHANNEL_FAILURE] = lambda channel, m: answers.append('failure')\n"
            "channel = t.open_session(timeout=60)\n"
            "for name, texts in (('exec', ['/bin/sleep 60']), ('env', ['A\\0B', 'value'])):\n"
            "    message = Message()\n"
            "    message.add_byte(cMSG_CHANNEL_REQUEST)\n"
            "    message.add_int(channel.remote_chanid)\n"
            "    message.add_string(name)\n"
            "    message.add_boolean(True)\n"
            "    for text in texts: message.add_string(text)\n"
            "    t._send_user_message(message)\n"
            "deadline = time.time() + 60\n"
            "while len(answers) < 2 and time.time() < deadline:\n"
            "    time.sleep(0.05)\n"
            "t._channel_handler_table = handlers\n"
            "print(answers, t.is_active())\n"
            "def answer(request, *arguments):\n"
            "    try:\n"
            "        channel = t.open_session(timeout=60)\n"
            "        getattr(channel, request)(*arguments)\n"
            "        return channel\n"
            "    except paramiko.SSHException:\n"
            "        return None\n"
            "for name in ('sftp\\0evil', 'sftp'):\n"
            "    print('subsystem', 'refused' if answer('invoke_subsystem', name) is None else 'started')\n"
            "for host in ('127.0.0.1\\0.example', '127.0.0.1'):\n"
            "    try:\n"
            "        t.open_channel('direct-tcpip', (host, listener.getsockname()[1]), ('127.0.0.1', 0), "
            "timeout=60).close()\n"
            "        print('direct-tcpip opened', connected())\n"
            "    except paramiko.ChannelException:\n"
            "        print('direct-tcpip refused', connected())\n"
            "for host in ('127.0.0.1\\0x', '127.0.0.1'):\n"
            "    bound = t.global_request('tcpip-forward', (host, 0), wait=True)\n"
            "    print('tcpip-forward', 'refused' if bound is None else 'bound')\n"
            "for name in ('cut\\0whole', 'whole'):\n"
            "    channel = answer('exec_command', '/usr/bin/touch ' + files + '/' + name)\n"
            "    print('exec', 'refused' if channel is None else channel.recv_exit_status())\n"
            "print(sorted(os.listdir(files)))\n"
            "t.close()\n",
        PasswordArguments() + " " + files.string());
    EXPECT_EQ(output, "['success', 'failure'] True\n"
                      "subsystem refused\nsubsystem started\n"
                      "direct-tcpip refused no connection\ndirect-tcpip opened connected\n"
                      "tcpip-forward refused\ntcpip-forward bound\n"
                      "exec refused\nexec 0\n['whole']\n")
        << Log();
    const std::vector<std::string> refusals = {
        "\"subsystem\": its text \"sftp%00evil\"",
        "\"direct-tcpip\": its text \"127.0.0.1%00.example\"",
        "\"tcpip-forward\": its text \"127.0.0.1%00x\"",
        "\"exec\": its text \"/usr/bin/touch " + files.string() + "/cut%00whole\"",
        "\"env\": its text \"A%00B\"",
    };
    for (const std::string& refused : refusals)
        EXPECT_TRUE(m_server.WaitForOutput(refused, 1, 20000)) << refused << "\n" << Log();
}

// A server that may not take on a user's identity (root without CAP_SETUID and CAP_SETGID) binds nothing for him:
// the remote forward is refused with the reason logged, and the connection goes on.
TEST_F(HostileClient, ARemoteForwardTheServerCannotServeAsTheUserIsRefused)
{
    SetConfigMultiString("Access Control", {"Everyone,allow,login shell exec remoteforward"});
    m_server.SetLauncher({"setpriv", "--bounding-set=-setuid,-setgid", "--inh-caps=-all", "--"});
    StartServer();
    const std::string output =
        RunPython("forward.py",
                  kLoggedOnTransport +
                  "for _ in range(2):\n"
                  "    answer = t.global_request('tcpip-forward', ('127.0.0.1', 0), wait=True)\n"
                  "    print('failure' if answer is None else 'success', t.is_active())\n"
                  "t.close()\n",
                  PasswordArguments());
    EXPECT_EQ(output, "failure True\nfailure True\n") << Log();
    EXPECT_EQ(m_server.CountInOutput("The remote forward request could not be served as the user: The client does "
                                     "not hold a privilege that the operation needs."),
              2)
        << Log();
    EXPECT_EQ(Log().find("for remote forwarding"), std::string::npos) << Log();
}

TEST_F(HostileClient, RestartsAtTheEmulatorLeaveOneServer)
{
    StartServer();
    for (int round = 2; round <= 4; ++round)
    {
        m_server.Command("stop");
        ASSERT_TRUE(m_server.WaitForOutput("SERVICE_STOPPED", round - 1)) << Log();
        m_server.Command("start");
        ASSERT_TRUE(m_server.WaitForOutput("has started", round)) << Log();
    }
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n") << Log();
    const CommandRun ssh = RunCommand(Ssh("-o PreferredAuthentications=password", m_account->Password()));
    EXPECT_NE(ssh.output.find("Authenticated to 127.0.0.1"), std::string::npos) << ssh.output;
    // Under the leak checker the end of the program reports whatever the restarts left behind.
    EXPECT_EQ(m_server.Exit(), 0) << Log();
    EXPECT_EQ(Log().find("LeakSanitizer"), std::string::npos) << Log();
}

TEST_F(HostileClient, DatabaseUsersLogOnWhileTheirFileIsEdited)
{
    SetConfigDword("Enable User Database", 1);
    SetConfigString("User Database File", (m_folder / "userdb.txt").string());
    SetConfigString("User Database Local User Name", m_account->Name());
    SetConfigString("User Database Local User Password", Protected(m_account->Password()));
    const std::string commands = (m_folder / "commands.txt").string();
    std::ofstream(commands) << "user add dbann Tool-Orchard-7\nsave\n";
    ASSERT_EQ(RunCommand(std::string(DRAVIKCONFIG_PROGRAM) + " exec " + commands).status, 0);
    // The key folder of a database user is named "user@internal".
    const std::string key = MakePemKey("dbkey");
    fs::create_directories(m_folder / "keys" / "dbann@internal");
    fs::copy_file(key + ".pub", m_folder / "keys" / "dbann@internal" / "dbkey.pub");
    StartServer();

    auto logons = std::async(std::launch::async, [&] {
        return RunPython("dblogons.py",
                         "port, key = int(sys.argv[1]), sys.argv[2]\n"
                         "results = []\n"
                         "def logons(index):\n"
                         "    for round in range(8):\n"
                         "        t = paramiko.Transport(('127.0.0.1', port))\n"
                         "        try:\n"
                         "            t.start_client(timeout=60)\n"
                         "            if index % 2:\n"
                         "                t.auth_publickey('dbann', paramiko.ECDSAKey.from_private_key_file(key))\n"
                         "            else:\n"
                         "                t.auth_password('dbann', 'Tool-Orchard-7')\n"
                         "            results.append('ok' if t.is_authenticated() else 'refused')\n"
                         "        except Exception as e:\n"
                         "            results.append(type(e).__name__)\n"
                         "        t.close()\n"
                         "threads = [threading.Thread(target=logons, args=(i,)) for i in range(4)]\n"
                         "for thread in threads: thread.start()\n"
                         "for thread in threads: thread.join()\n"
                         "print(len(results), sorted(set(results)))\n",
                         key);
    });
    // Meanwhile the tool adds and saves users; the server reads the file again after each save.
    for (int i = 0; i < 6; ++i)
    {
        std::ofstream(commands) << "user add dbtemp" << i << " Other-Pass-" << i << "\nsave\n";
        EXPECT_EQ(RunCommand(std::string(DRAVIKCONFIG_PROGRAM) + " exec " + commands).status, 0);
    }
    EXPECT_EQ(logons.get(), "32 ['ok']\n") << Log();
    EXPECT_NE(Log().find("dbann@internal"), std::string::npos) << Log();
}

TEST_F(HostileClient, ChannelsToOneNameAtOnceAreEachAnswered)
{
    StartServer();
    // Eight "direct-tcpip" channels name the same host at once: every lookup that waits on it gets its answer.
    const std::string output =
        RunPython("names.py",
                  "import socket\n"
                  "listener = socket.socket()\n"
                  "listener.bind(('127.0.0.1', 0))\n"
                  "listener.listen(16)\n"
                  "def serve():\n"
                  "    while True:\n"
                  "        connection, _ = listener.accept()\n"
                  "        connection.sendall(connection.recv(64))\n"
                  "        connection.close()\n"
                  "threading.Thread(target=serve, daemon=True).start()\n" +
                  kLoggedOnTransport +
                  "answers = []\n"
                  "def forward(index):\n"
                  "    try:\n"
                  "        channel = t.open_channel('direct-tcpip', ('localhost', listener.getsockname()[1]),\n"
                  "                                 ('127.0.0.1', 0), timeout=60)\n"
                  "        channel.sendall(b'echo')\n"
                  "        answers.append(channel.recv(64).decode())\n"
                  "        channel.close()\n"
                  "    except Exception as e:\n"
                  "        answers.append(type(e).__name__)\n"
                  "threads = [threading.Thread(target=forward, args=(i,)) for i in range(8)]\n"
                  "for thread in threads: thread.start()\n"
                  "for thread in threads: thread.join(120)\n"
                  "print(len(answers), sorted(set(answers)))\n"
                  "t.close()\n",
                  PasswordArguments());
    EXPECT_EQ(output, "8 ['echo']\n") << Log();
}

// A UDP syslog receiver on a loopback port of its own.
class SyslogReceiver
{
public:
    SyslogReceiver() : m_socket(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SyslogReceiver() { close(m_socket); }
    int Port() const { return m_port; }
    // The records so far and those that come within the time, until one holds the text (with no text, all that
    // come within the time).
    std::string WaitFor(const std::string& text, int milliseconds)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (text.empty() || m_received.find(text) == std::string::npos)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd entry {m_socket, POLLIN, 0};
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                break;
            char record[2048];
            const ssize_t got = recv(m_socket, record, sizeof record, 0);
            if (got > 0)
                m_received.append(record, static_cast<size_t>(got)).append("\n");
        }
        return m_received;
    }

private:
    int m_socket;
    int m_port = 0;
    std::string m_received;
};

TEST_F(HostileClient, AChangedSyslogHostTakesTheRecordsFromThenOn)
{
    SyslogReceiver first;
    SyslogReceiver second;
    SetConfigDword("Syslog Setting", 1);
    SetConfigString("Syslog Server", "127.0.0.1:" + std::to_string(first.Port()));
    StartServer();
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    EXPECT_NE(Paramiko("not the password"), "ok\n");
    EXPECT_NE(first.WaitFor(m_account->Name(), 30000).find(m_account->Name()), std::string::npos) << Log();

    const int before = m_server.Reloads();
    SetConfigString("Syslog Server", "127.0.0.1:" + std::to_string(second.Port()));
    ASSERT_TRUE(m_server.WaitForReloads(before + 1)) << Log();
    EXPECT_NE(ParamikoAs("afterthechange", "x"), "ok\n");
    EXPECT_NE(second.WaitFor("afterthechange", 30000).find("afterthechange"), std::string::npos) << Log();
    // Nothing logged after the change reaches the old host.
    EXPECT_EQ(first.WaitFor("", 2000).find("afterthechange"), std::string::npos);
}
}
