// The service program end to end: its command line, start and stop under the console emulator, the first host
// key, configuration reloads, the deny-hosts file, and connections that misbehave.
#include "DravikProcess.h"

#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// What the server says first on a connection; empty when it closed without a word.
std::string ReadBanner(int s)
{
    // Collects bytes until a newline has come, so a banner split over several reads is still
    // whole. Bytes behind the newline stay in the result; the callers compare only the beginning,
    // or ask whether it is empty.
    std::string text;
    char buffer[256];
    while (text.find('\n') == std::string::npos)
    {
        // The 20 seconds apply to each wait anew, not to the whole banner. On a timeout or an
        // error the loop ends and what has come so far is returned.
        pollfd entry {s, POLLIN, 0};
        if (poll(&entry, 1, 20000) <= 0)
            break;
        const ssize_t got = read(s, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// True when the peer closes the connection within the time given; what it sends before is read and dropped.
bool ClosedByPeer(int s, int milliseconds)
{
    // One fixed deadline for the whole wait: a peer that keeps sending cannot push it further out,
    // as a fresh timeout for each poll would allow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    char buffer[4096];
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry {s, POLLIN, 0};
        // The time left is tested before poll sees it, because a negative timeout would make poll
        // wait without limit. A remainder below one millisecond is cut to 0 and counts as expired.
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return false;
        // An orderly close reads as 0 and a reset as -1. Both count as closed, since a peer that
        // closes with our bytes still unread may answer with a reset.
        if (read(s, buffer, sizeof buffer) <= 0)
            return true;
    }
}

// Gives an empty string for a file that cannot be opened. It copies the stream to its end without
// asking for a size first, which also suits files in /proc, whose reported size is 0.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A text value of a key below the products' registry key; empty when absent.
std::string ReadProductString(const char16_t* keyPath, const char16_t* name)
{
    // The length is in bytes and leaves out the last character of the zeroed buffer: 2048 - 2 =
    // 2046. A value stored without its terminator therefore still ends in a zero.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    char16_t text[1024] {};
    DWORD length = sizeof text - sizeof text[0];
    DWORD type = 0;
    // The type is looked at only after a successful query. A value of another type than REG_SZ
    // gives the same empty result as an absent one.
    const bool found = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &length) ==
                       ERROR_SUCCESS && type == REG_SZ;
    RegCloseKey(key);
    return found ? Utf16ToUtf8(text) : std::string();
}

// ssh-keyscan completes a key exchange and prints the host key: the transport runs.
bool KeyExchangeWorks(int port)
{
    std::string output;
    // The exit status is not used; only a printed key line counts. -t rsa asks for the one key
    // type that the search below looks for.
    RunShell("ssh-keyscan -T 20 -t rsa -p " + std::to_string(port) + " 127.0.0.1", output);
    return output.find("ssh-rsa ") != std::string::npos;
}
}

// Runs each command line to its end and compares the exit code and some pieces of the output. Only
// pieces are compared, so version numbers and the rest of the usage text may change freely.
TEST(ServiceCommandLine, ModesAndErrors)
{
    // The rows fix several rules: the mode's case does not matter, a second mode after the first
    // is reported as unrecognized, and -service without a name is refused. The help request ends
    // with 255 as the errors do, though it prints the usage.
    const struct
    {
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> expected;
    } cases[] = {
        {{"-version"}, 0, {"Dravik Version ", "WireCore Version ", "\n"}},
        {{"-VERSION"}, 0, {"Dravik Version "}},
        {{"-bogus"}, 255, {"invalid or unrecognized argument", "-bogus", "Usage: ", "-install = Install 'DravikSSH2'"}},
        {{"-install", "-remove"}, 255, {"unrecognized argument:\r\n-remove"}},
        {{"-service"}, 255, {"unrecognized argument:\r\n-service"}},
        {{"-?"}, 255, {"Usage: ", "WireCore version "}},
    };
    // A failed row does not stop the others, so the messages carry the row's first argument to
    // tell them apart.
    for (const auto& c : cases)
    {
        std::string output;
        EXPECT_EQ(DravikProcess::RunToEnd(c.arguments, output), c.exitCode) << c.arguments[0];
        for (const std::string& text : c.expected)
            EXPECT_NE(output.find(text), std::string::npos) << c.arguments[0] << ": " << text << "\n" << output;
    }
}

// The server object is here only for its program folder and is never started: -version has to find
// the plug-ins by itself.
TEST(ServiceCommandLine, VersionListsThePluginsFolder)
{
    // The program folder of a test server holds the plug-ins beside the program, as an installation does.
    DravikProcess server;
    std::string output;
    // The path is quoted for the shell, and input comes from /dev/null so that the program cannot
    // wait on the terminal of the test run.
    EXPECT_EQ(RunShell("'" + server.ProgramFolder() + "/Dravik' -version < /dev/null", output), 0) << output;
    for (const char* plugin : {"SessionHost.so", "SftpHost.so", "ScpHost.so", "PubkeyHost.so", "KbdAuth.so"})
        EXPECT_NE(output.find(std::string(plugin) + " Version "), std::string::npos) << plugin << "\n" << output;
    // The names alone would not rule out a second, empty list, so the text for a missing version
    // or plug-in must be absent as well.
    EXPECT_EQ(output.find("none available"), std::string::npos) << output;
    EXPECT_NE(output.find("Open file limit: "), std::string::npos) << output;
}

// Follows the unit file and the registry value through an install with options, its removal, and
// an install under another product name.
TEST(ServiceCommandLine, InstallWritesQuotedArgumentsAndRemoveDeletes)
{
    const std::string units = TestSystemRoot() + "/systemd";
    std::string output;
    // Later checks read what this run wrote, so a failed install ends the test here. Both option
    // values hold a space on purpose, to show whether the quoting keeps each in one piece.
    ASSERT_EQ(DravikProcess::RunToEnd({"-install", "-config", "Alt Config", "-display", "My Server"}, output), 0)
        << output;
    EXPECT_NE(output.find("My Server service installed."), std::string::npos) << output;
    const std::string unit = ReadFile(units + "/DravikSSH2.service");
    // Each argument has quotes of its own, because systemd splits a command line at unquoted
    // spaces: Alt Config would otherwise reach the service as two arguments.
    EXPECT_NE(unit.find("\"-service\" \"DravikSSH2\""), std::string::npos) << unit;
    EXPECT_NE(unit.find("\"-display\" \"My Server\""), std::string::npos) << unit;
    EXPECT_NE(unit.find("\"-config\" \"Alt Config\""), std::string::npos) << unit;
    // The product name is written only when one was given; the install of "Other" below is the
    // counterpart.
    EXPECT_EQ(unit.find("--product"), std::string::npos) << unit;
    // The server's folder is recorded for the settings that default to files inside it.
    const std::string programFolder = std::filesystem::canonical(DRAVIK_PROGRAM).parent_path().string();
    EXPECT_EQ(ReadProductString(u"SOFTWARE\\Felmora\\Dravik\\Install", u"Main Directory"), programFolder);

    ASSERT_EQ(DravikProcess::RunToEnd({"-remove", "-display", "My Server"}, output), 0) << output;
    EXPECT_NE(output.find("My Server service removed."), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(units + "/DravikSSH2.service"));

    // Another product gets a unit file and a registry key under its own name. No -config was given
    // this time, so none may appear in the unit, not even the one from the first install.
    ASSERT_EQ(DravikProcess::RunToEnd({"--product", "Other", "-install"}, output), 0) << output;
    const std::string other = ReadFile(units + "/Other.service");
    EXPECT_NE(other.find("\"--product\" \"Other\""), std::string::npos) << other;
    EXPECT_EQ(other.find("\"-config\""), std::string::npos) << other;
    EXPECT_EQ(ReadProductString(u"SOFTWARE\\Felmora\\Other\\Install", u"Main Directory"), programFolder);
}

// Covers a whole life of the service: no key at first, a key made and used, a stop, and a second
// start that finds the key in place.
TEST(ServiceStartAndStop, FirstStartMakesTheHostKeyAndListens)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("is listening on port " + std::to_string(server.Port()))) << server.Output();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();

    const std::string key = server.ProgramFolder() + "/hostkey";
    struct stat info {};
    // The mask drops the file type from the mode, leaving the permission bits: the private key
    // must be readable and writable by its owner alone.
    ASSERT_EQ(stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::exists(key + ".pub"));
    EXPECT_FALSE(std::filesystem::exists(key + ".new"));
    std::string bits;
    // ssh-keygen -l prints the size first, as in "3072 SHA256:...". The search from position 0
    // therefore succeeds only when the key has 3072 bits.
    RunShell("ssh-keygen -l -f '" + key + "'", bits);
    EXPECT_EQ(bits.rfind("3072 ", 0), 0u) << bits;
    EXPECT_NE(server.Output().find("Generating host key"), std::string::npos);
    EXPECT_TRUE(KeyExchangeWorks(server.Port()));

    unsigned processId = 0;
    // The control pipe answers with the process id of its server while the service runs. The same
    // call must fail after the exit, which shows that the pipe went with the process.
    ASSERT_TRUE(ReadControlPipeServer("DravikSSH2", processId));
    EXPECT_NE(processId, 0u);
    EXPECT_EQ(server.Exit(), 0) << server.Output();
    EXPECT_FALSE(ReadControlPipeServer("DravikSSH2", processId));

    // The second start keeps the key: generation was turned off in the configuration.
    DravikProcess again;
    again.Start();
    ASSERT_TRUE(again.WaitForOutput("has started")) << again.Output();
    EXPECT_EQ(again.Output().find("Generating host key"), std::string::npos) << again.Output();
    EXPECT_EQ(again.Exit(), 0);
}

// Takes the fingerprint from the server's own log and hands it to an independent client, so the
// logged text must be both correct and in the form an administrator can paste.
TEST(ServiceStartAndStop, PlinkAcceptsTheLoggedFingerprint)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const std::string log = server.Output();
    const std::string marker = "The MD5 fingerprint for the host key '";
    const std::size_t at = log.find(marker);
    ASSERT_NE(at, std::string::npos) << log;
    // The fingerprint begins 5 characters after this match, the length of "' is ". It is 47
    // characters long: 16 bytes of two hex digits make 32, and 15 colons stand between them.
    const std::size_t is = log.find("' is ", at);
    const std::string md5 = log.substr(is + 5, 47);

    // The logon is meant to fail, so plink's exit status says nothing and only its message about
    // the host key is examined. -batch keeps it from asking questions that nobody would answer.
    const std::string plink = "plink -ssh -batch -P " + std::to_string(server.Port()) + " -l nobody -pw wrong ";
    std::string good;
    RunShell(plink + "-hostkey " + md5 + " 127.0.0.1 true", good);
    EXPECT_EQ(good.find("not in manually configured list"), std::string::npos) << good;
    // The counterpart with a well-formed fingerprint of another key: without it, the check above
    // would also pass if plink never compared the keys.
    std::string bad;
    RunShell(plink + "-hostkey 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff 127.0.0.1 true", bad);
    EXPECT_NE(bad.find("not in manually configured list"), std::string::npos) << bad;
    EXPECT_EQ(server.Exit(), 0);
}

TEST(ServiceStartAndStop, StopWithClientsClosesListenersAndConnections)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // The banner is read before the stop, so that a session is really running when the stop
    // arrives.
    const int client = ConnectFrom("127.0.0.2", server.Port());
    ASSERT_GE(client, 0);
    EXPECT_EQ(ReadBanner(client).rfind("SSH-2.0-", 0), 0u);

    // The session is told to go rather than waited out: the stop ends well before its ten-second wait for sessions.
    const auto stopping = std::chrono::steady_clock::now();
    // Stops the service but not the program, which still takes the exit command at the end of the
    // test.
    server.Command("stop");
    ASSERT_TRUE(server.WaitForOutput("has stopped")) << server.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(8)) << server.Output();
    EXPECT_TRUE(ClosedByPeer(client, 20000));
    close(client);
    // A negative result means that the connection was not made: the listener is closed and not
    // merely idle.
    EXPECT_LT(ConnectFrom("127.0.0.2", server.Port()), 0);
    unsigned processId = 0;
    EXPECT_FALSE(ReadControlPipeServer("DravikSSH2", processId));
    EXPECT_EQ(server.Exit(), 0);
}

// The log file is written behind the server's threads. However the program ends, through "exit" or through a
// signal (on which it stops the service and ends with quick_exit), the last lines reach it and the console, each
// line once.
TEST(ServiceStartAndStop, TheLastLinesReachTheConsoleAndTheLogFileHoweverTheProgramEnds)
{
    constexpr int kConnections = 20;
    for (const bool signalled : {false, true})
    {
        SCOPED_TRACE(signalled ? "SIGTERM" : "exit");
        DravikProcess server;
        // The folder is emptied before the start, since the counts below must cover this run alone
        // and not lines of an earlier one.
        const std::string folder = server.ProgramFolder() + "/Log";
        std::filesystem::remove_all(folder);
        server.Start();
        ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
        // A burst of lines just before the end.
        for (int i = 0; i < kConnections; ++i)
        {
            // Waiting for the banner makes sure that the server has taken up the connection before
            // the client closes it. Each pass therefore owes exactly one accepted line, 20 in all.
            const int client = ConnectFrom("127.0.0.2", server.Port());
            ASSERT_GE(client, 0);
            EXPECT_EQ(ReadBanner(client).rfind("SSH-2.0-", 0), 0u);
            close(client);
        }
        if (signalled)
        {
            ASSERT_EQ(kill(server.Pid(), SIGTERM), 0);
            // Ended and not yet reaped: the process stays the test's to reap.
            const std::string stat = "/proc/" + std::to_string(server.Pid()) + "/stat";
            // The state follows the name in parentheses, as in "1234 (name) Z 1200", and Z means
            // ended but not reaped. Only then is nothing more written, so the counts below are
            // final.
            ASSERT_TRUE(WaitUntil([&] { return ReadFile(stat).find(") Z ") != std::string::npos; }, 60000));
        }
        else
            ASSERT_EQ(server.Exit(), 0);
        const std::string console = server.Output();
        // The console says what stopped the service, and who sent it.
        EXPECT_EQ(CountOf(console, "SIGTERM from process " + std::to_string(getpid()) +
                                       ": the service stops as on \"exit\"."),
                  signalled ? 1 : 0)
            << console;
        // The counts are exact, not minimums: a smaller number means lines lost at the end, a
        // larger one means lines written twice.
        const std::string accepted = "Connection accepted from 127.0.0.2";
        EXPECT_EQ(CountOf(console, accepted), kConnections) << console;
        EXPECT_EQ(CountOf(console, "has stopped"), 1) << console;
        EXPECT_EQ(CountOf(console, "Service Status: SERVICE_STOPPED"), 1) << console;
        const std::string log = LogFilesText(folder);
        EXPECT_EQ(CountOf(log, accepted), kConnections) << log;
        EXPECT_EQ(CountOf(log, "has stopped"), 1) << log;
    }
}

// The first run serves only to make a host key; the second meets the same key after its
// permissions were widened.
TEST(ServiceStartAndStop, AnInsecureHostKeyIsNotUsed)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    ASSERT_EQ(server.Exit(), 0);
    const std::string key = server.ProgramFolder() + "/hostkey";
    chmod(key.c_str(), 0644);

    // It was the only key: a server that could serve nobody does not start.
    DravikProcess again;
    again.Start();
    // Waits for the stopped state instead of "has started", which must not appear at all in this
    // run.
    ASSERT_TRUE(again.WaitForOutput("SERVICE_STOPPED")) << again.Output();
    const std::string console = again.Output();
    EXPECT_NE(console.find("has more permissions than expected"), std::string::npos) << console;
    EXPECT_NE(console.find("will not be used"), std::string::npos) << console;
    EXPECT_NE(console.find("none of its host keys can be used ('" + key + "')"), std::string::npos) << console;
    EXPECT_EQ(console.find("has started"), std::string::npos) << console;
    // A failed key exchange confirms from outside what the console says, and the exit code 255
    // tells a caller that the start failed.
    EXPECT_FALSE(KeyExchangeWorks(again.Port()));
    EXPECT_EQ(again.Exit(), 255);
}

TEST(ConfigurationReload, ManyChangesGiveOneReload)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // The first start saves the new key's settings, which is a change of its own.
    ASSERT_TRUE(server.WaitForReloads(1)) << server.Output();
    // Taken after the reload that the first start causes. Taken earlier, the count would include
    // that reload and the comparison below would be off by one.
    const int before = server.Reloads();
    // Ten different values, 100 ms apart, spread the changes over about a second. One reload for
    // each write would show up as several.
    for (int i = 0; i < 10; ++i)
    {
        SetConfigDword("Idle NOOP Timeout", static_cast<unsigned>(i));
        usleep(100000);
    }
    // The first wait proves that a reload comes, and the pause after it leaves time for a surplus
    // one to show. The count must then be exactly one higher.
    ASSERT_TRUE(server.WaitForReloads(before + 1)) << server.Output();
    sleep(4);
    EXPECT_EQ(server.Reloads(), before + 1) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}

// Two halves: no reload while the lock is held, then one after its release without a further
// change of the settings.
TEST(ConfigurationReload, AHeldWriteLockPostponesTheReload)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    ASSERT_TRUE(server.WaitForReloads(1)) << server.Output();
    const int before = server.Reloads();
    // An administration tool in the middle of its save holds the lock the whole time.
    const HANDLE lock = CreateMutexW(nullptr, FALSE, u"Global\\{6F1C2A9E-4B7D-4E2A-9C3F-5D8B0E7A1F24}");
    ASSERT_NE(lock, nullptr);
    // The wait makes this thread the owner of the mutex, so the release below has to come from the
    // same thread.
    ASSERT_EQ(WaitForSingleObject(lock, 10000), WAIT_OBJECT_0);
    SetConfigDword("Idle NOOP Timeout", 7);
    // Seven seconds is well beyond the four that the test above allows for reloads to show, so an
    // unchanged count means postponed and not merely slow.
    sleep(7);
    EXPECT_EQ(server.Reloads(), before) << server.Output();
    // Released before the handle is closed, because closing a handle does not give up the
    // ownership.
    ReleaseMutex(lock);
    CloseHandle(lock);
    // The change made under the lock must not be forgotten: nothing is written after the release,
    // yet the reload has to follow within ten seconds.
    EXPECT_TRUE(server.WaitForReloads(before + 1, 10000)) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}

TEST(ConfigurationReload, ListenAddressesChangeWhileAConnectionStays)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    ASSERT_TRUE(server.WaitForReloads(1)) << server.Output();
    const int client = ConnectFrom("127.0.0.3", server.Port());
    ASSERT_GE(client, 0);
    EXPECT_EQ(ReadBanner(client).rfind("SSH-2.0-", 0), 0u);

    // The new list names this port alone, so the reload has to open one listener and close the
    // other.
    const int next = FreePort();
    SetConfigMultiString("Listen Addresses", {"127.0.0.1:" + std::to_string(next)});
    ASSERT_TRUE(server.WaitForOutput("is listening on port " + std::to_string(next))) << server.Output();
    EXPECT_TRUE(KeyExchangeWorks(next));
    // The old listener may close a little after the new one opens, so the attempt is repeated
    // until it fails.
    EXPECT_TRUE(WaitUntil([&] { return ConnectFrom("127.0.0.3", server.Port()) < 0; }));
    // Here false is the wanted answer: the connection accepted through the old listener is still
    // open after half a second.
    EXPECT_FALSE(ClosedByPeer(client, 500));
    close(client);
    EXPECT_EQ(server.Exit(), 0);
}

TEST(DenyHosts, ListedAddressesAreRefusedAndAnEditIsReadAgain)
{
    const std::string folder = TestSystemRoot() + "/deny";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/denyhosts.txt";
    {
        std::ofstream file(path);
        file << "127.0.0.4 # Failure Count: 3, Time: 01-01-2026/00:00:00\r\n\n# a comment\nnot-an-address\n";
    }
    // Set explicitly, since the mode of a new file depends on the umask and a file that others may
    // read is not used, as the next test shows.
    chmod(path.c_str(), 0600);
    SetConfigDword("Deny Host After Failure", 1);
    SetConfigString("Deny Hosts File", path);
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    EXPECT_NE(server.Output().find("Line number 4 in the deny hosts file is invalid"), std::string::npos)
        << server.Output();

    // A refusal comes after the TCP connection is made: connecting succeeds, and the server then
    // closes without sending its banner.
    int client = ConnectFrom("127.0.0.4", server.Port());
    ASSERT_GE(client, 0);
    EXPECT_EQ(ReadBanner(client), "");
    close(client);
    // The unlisted address shows that the refusal depends on the list and does not hit everybody.
    client = ConnectFrom("127.0.0.5", server.Port());
    EXPECT_EQ(ReadBanner(client).rfind("SSH-2.0-", 0), 0u);
    close(client);

    {
        // Rewriting the file in place keeps its 0600 mode, so it needs no second chmod.
        std::ofstream file(path, std::ios::trunc);
        file << "127.0.0.5\n";
    }
    // The moment at which the server reads the edit is not known, so fresh connections are tried
    // until one gets no banner. Those made before that are still greeted.
    ASSERT_TRUE(WaitUntil([&] {
        const int s = ConnectFrom("127.0.0.5", server.Port());
        const bool refused = ReadBanner(s).empty();
        close(s);
        return refused;
    })) << server.Output();
    // The new content replaces the old list instead of adding to it: the address that was refused
    // before is welcome now.
    client = ConnectFrom("127.0.0.4", server.Port());
    EXPECT_EQ(ReadBanner(client).rfind("SSH-2.0-", 0), 0u);
    close(client);
    EXPECT_EQ(server.Exit(), 0);
}

// The file is well formed and lists an address; only its mode is wrong. That address must get its
// banner, so the whole file is ignored while the service still starts.
TEST(DenyHosts, AFileOthersMayReadIsNotUsed)
{
    const std::string path = TestSystemRoot() + "/denyhosts.txt";
    {
        std::ofstream file(path);
        file << "127.0.0.6\n";
    }
    chmod(path.c_str(), 0644);
    SetConfigDword("Deny Host After Failure", 1);
    SetConfigString("Deny Hosts File", path);
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    EXPECT_NE(server.Output().find("will not use this file"), std::string::npos) << server.Output();
    const int client = ConnectFrom("127.0.0.6", server.Port());
    EXPECT_EQ(ReadBanner(client).rfind("SSH-2.0-", 0), 0u);
    close(client);
    EXPECT_EQ(server.Exit(), 0);
}

TEST(Misbehaviour, GarbageHalfOpenAndVanishingClientsLeaveTheServiceUp)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // These stay open through all rounds and the first key exchange below, so the server has to
    // serve others beside them.
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i)
    {
        // Half-open: connected and silent.
        idle.push_back(ConnectFrom("127.0.0.7", server.Port()));
        // Garbage instead of an identification.
        const int garbage = ConnectFrom("127.0.0.8", server.Port());
        const std::string noise = "GET / HTTP/1.0\r\n\r\n\x01\x02\xff\xfe garbage";
        EXPECT_GT(write(garbage, noise.data(), noise.size()), 0);
        // The server's banner may arrive before the close; the helper drops it and waits for the
        // end.
        EXPECT_TRUE(ClosedByPeer(garbage, 20000));
        close(garbage);
        // A client gone in the middle of the key exchange.
        const int gone = ConnectFrom("127.0.0.9", server.Port());
        const std::string hello = "SSH-2.0-Test_1.0\r\n";
        EXPECT_GT(write(gone, hello.data(), hello.size()), 0);
        // Reading the banner first makes sure that both identifications have been sent before the
        // client disappears.
        ReadBanner(gone);
        close(gone);
    }
    // Checked twice: with the five silent connections still open, and again after they have gone.
    EXPECT_TRUE(KeyExchangeWorks(server.Port()));
    for (int s : idle)
        close(s);
    EXPECT_TRUE(KeyExchangeWorks(server.Port()));
    EXPECT_TRUE(server.IsRunning());
    EXPECT_EQ(server.Exit(), 0);
}

TEST(ServiceTimeouts, AnUnauthenticatedConnectionIsEndedWhenItsTimeRunsOut)
{
    // Both settings are written before the start, so the limit holds from the first connection on.
    SetConfigDword("Use Authentication Timeout", 1);
    // The shortest time the settings allow.
    SetConfigDword("Authentication Timeout", 30);
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const int client = ConnectFrom("127.0.0.70", server.Port());
    ASSERT_GE(client, 0);
    EXPECT_EQ(ReadBanner(client).rfind("SSH-2.0-", 0), 0u);
    // The client sends nothing after connecting. The wait is three times the limit of 30 seconds,
    // which leaves room for a slow machine.
    EXPECT_TRUE(ClosedByPeer(client, 90000));
    close(client);
    EXPECT_TRUE(server.WaitForOutput("The time allowed for authentication elapsed")) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}

TEST(GroupExchangePrimes, RemovingAndRestoringTheFileIsNoticed)
{
    DravikProcess server;
    const std::string primes = server.ProgramFolder() + "/primes.txt";
    // Copied before the start, so that the first load is the one at startup.
    std::filesystem::copy_file("/etc/ssh/moduli", primes);
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // The messages name the file by its Linux path, as an administrator finds it.
    ASSERT_TRUE(server.WaitForOutput("Successfully loaded: '" + primes + "'")) << server.Output();
    // A rename keeps the modification date. The file comes back below with the same date as
    // before, so the reload expected there depends on the server having noticed the removal.
    std::filesystem::rename(primes, primes + ".away");
    EXPECT_TRUE(server.WaitForOutput("'" + primes + "' has been removed; group exchange will not be available"))
        << server.Output();
    std::filesystem::rename(primes + ".away", primes);
    EXPECT_TRUE(server.WaitForOutput("'" + primes + "' last modification date has changed; reloading file"))
        << server.Output();
    // The load at startup already left this line in the output, so a second occurrence is asked
    // for.
    EXPECT_TRUE(server.WaitForOutput("Successfully loaded: '" + primes + "'", 2)) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}

TEST(UserDatabase, AMissingOrTooOpenFileDisablesTheDatabase)
{
    // The file does not exist at the start, which must give a message and not keep the service
    // from starting.
    const std::string path = TestSystemRoot() + "/userdb.txt";
    SetConfigDword("Enable User Database", 1);
    SetConfigString("User Database File", path);
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    EXPECT_TRUE(server.WaitForOutput("The User Database file specified '" + path + "' does not exist.")) << server.Output();
    {
        // An empty file is enough, because the message expected below is about the permissions and
        // not the content.
        std::ofstream file(path);
    }
    chmod(path.c_str(), 0666);
    // An unrelated setting is written so that the server reads its configuration again and meets
    // the file that now exists.
    SetConfigDword("Idle NOOP Timeout", 0);
    EXPECT_TRUE(server.WaitForOutput("The User Database file '" + path + "' has more permissions than expected."))
        << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}

// Unlike the test above, no setting is written after the start: the messages must come from
// changes to the file itself.
TEST(UserDatabase, AnEditOfTheFileIsCheckedWithoutAChangeOfTheSettings)
{
    const std::string path = TestSystemRoot() + "/users/userdb.txt";
    std::filesystem::create_directories(TestSystemRoot() + "/users");
    {
        std::ofstream file(path);
    }
    chmod(path.c_str(), 0600);
    SetConfigDword("Enable User Database", 1);
    SetConfigString("User Database File", path);
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // Whatever the first start saves has been read again by now.
    sleep(4);
    // The baseline: a file with proper permissions is not mentioned, so the messages awaited below
    // can only stem from the later changes.
    EXPECT_EQ(server.CountInOutput("userdb.txt"), 0) << server.Output();
    // Another program puts a file anyone may change in its place.
    {
        std::ofstream file(path + ".new");
    }
    // The mode is set before the rename, which replaces the old file in one step. The server
    // therefore never sees the new file under the final name with other permissions.
    chmod((path + ".new").c_str(), 0666);
    std::filesystem::rename(path + ".new", path);
    EXPECT_TRUE(server.WaitForOutput("The User Database file '" + path + "' has more permissions than expected."))
        << server.Output();
    // A removal has to be noticed too, and it gives the same message as a file that was missing
    // from the start.
    std::filesystem::remove(path);
    EXPECT_TRUE(server.WaitForOutput("The User Database file specified '" + path + "' does not exist."))
        << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}
