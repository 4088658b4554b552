// skiff against real SFTP servers: OpenSSH's sshd on a loopback port with a throwaway configuration, by password
// and by a key with a pass phrase, and the Dravik service program. Options go in as the transfer action hands them
// over: one line on standard input, quoted by the argv rules, with the input left open until skiff has ended.
// Real accounts; skipped without root.
#include "DravikProcess.h"
#include "RandomBytes.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include "Win32/Process.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// The spaces, inner quotes and final backslash are the hard cases for the quoting rules: before
// the closing quote that backslash has to be doubled, or it would escape the quote and swallow the
// options after it.
const char kPassword[] = "Kiosk \"47\" blue\\";
// SetUp puts this between single quotes in a shell command, so it must not contain a single quote
// itself. The log check in the key test also searches for its middle word.
const char kPassphrase[] = "secret phrase 1";

// A file that is missing or can't be opened reads as an empty string, not an error. SetUp relies
// on this when it polls a log that may not exist yet.
std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The option line as the transfer action writes it: the program's word, then each option quoted so that
// CommandLineToArgvW gives it back.
std::string OptionLine(const std::vector<std::string>& options)
{
    std::u16string line = u"skiff";
    for (const std::string& option : options)
        line += u" " + QuoteCommandLineArgument(Utf8ToUtf16(option));
    return Utf16ToUtf8(line);
}

// Runs "skiff --stdin", writes the line without a line break and keeps standard input open until skiff ends; with
// an account, skiff runs as that account.
int RunSkiff(const std::vector<std::string>& options, std::string& errors, const TestAccount* account = nullptr)
{
    // Returns skiff's exit code, or -1 if the pipes can't be made or skiff dies by a signal. The
    // child's own failures show as 126 (could not change account) and 127 (could not start the
    // program), apart from the codes the tests expect.
    int input[2], error[2];
    if (pipe(input) != 0 || pipe(error) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0)
    {
        dup2(input[0], 0);
        dup2(error[1], 2);
        // The originals are closed after duplication. Otherwise skiff would inherit the write end
        // of its own standard input and spare ends of the error pipe.
        close(input[0]);
        close(input[1]);
        close(error[0]);
        close(error[1]);
        // Groups and gid have to change while the process is still root; after setuid it would no
        // longer have the right to change them.
        if (account != nullptr && (setgroups(0, nullptr) != 0 || setgid(account->Gid()) != 0 ||
                                   setuid(account->Uid()) != 0))
            _exit(126);
        execl(SKIFF_PROGRAM, "skiff", "--stdin", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its copy of the error pipe's write end, or the read loop below would
    // never see end of file.
    close(input[0]);
    close(error[1]);
    std::string line = OptionLine(options);
    EXPECT_EQ(write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    errors.clear();
    char buffer[4096];
    // Drains standard error until skiff closes it, and only then waits for the process. Waiting
    // first could hang both sides once the output filled the pipe.
    for (ssize_t got; (got = read(error[0], buffer, sizeof buffer)) > 0;)
        errors.append(buffer, static_cast<std::size_t>(got));
    close(error[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Closed only after skiff has been reaped. A skiff that waited for end of file on its input
    // would therefore hang the test here instead of passing.
    close(input[1]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file used when skiff runs as root. A run under another account is expected to use a file
// below that account's home instead.
fs::path KnownHosts()
{
    return fs::path(TestSystemRoot()) / "skiff" / "known_hosts";
}

// Gives each test a fresh account, its own sshd on a free port and a random source file. TearDown
// stops the server before the members are destroyed, so the account outlasts the server that logs
// it in.
class SkiffOpenSsh : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping here also skips the test body, but TearDown still runs, with m_sshd at -1.
        if (!TestAccount::Available() || access("/usr/sbin/sshd", X_OK) != 0)
            GTEST_SKIP() << "needs root, the account tools and OpenSSH's server";
        m_account = std::make_unique<TestAccount>(kPassword);
        ASSERT_TRUE(m_account->Made());
        // The server reads the authorized keys as the account.
        fs::permissions(TestSystemRoot(), fs::perms(0711));
        m_work = fs::path(TestSystemRoot()) / "skiff-test";
        fs::create_directories(m_work);
        std::string output;
        // The host key has no pass phrase because sshd must load it with nobody there to type one.
        ASSERT_EQ(RunShell("ssh-keygen -q -t ed25519 -N '' -f " + (m_work / "host_key").string(), output), 0) << output;
        ASSERT_EQ(RunShell("ssh-keygen -q -t ecdsa -b 384 -N '" + std::string(kPassphrase) + "' -f " +
                               (m_work / "id_ecdsa").string(),
                           output),
                  0)
            << output;
        // Only the ECDSA key is authorized, so a public key login has to unlock that file with its
        // pass phrase.
        fs::copy_file(m_work / "id_ecdsa.pub", m_work / "authorized_keys");
        m_port = FreePort();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the configuration before sshd is started to read it. StrictModes is off because the key
        // file lies outside the account's home, in a folder made by root.
        std::ofstream(m_work / "sshd_config") << "ListenAddress 127.0.0.1:" << m_port << "\n"
                                              << "HostKey " << (m_work / "host_key").string() << "\n"
                                              << "PidFile " << (m_work / "sshd.pid").string() << "\n"
                                              << "AuthorizedKeysFile " << (m_work / "authorized_keys").string()
                                              << "\nStrictModes no\nPubkeyAuthentication yes\n"
                                                 "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                                 "UseDNS no\nSubsystem sftp internal-sftp\n";
        // As root OpenSSH's server wants its privilege separation folder, which its service unit would make.
        fs::create_directories("/run/sshd");
        m_sshd = fork();
        if (m_sshd == 0)
        {
            std::string log = (m_work / "sshd.log").string();
            freopen(log.c_str(), "w", stderr);
            // With -D the server stays in the foreground, so m_sshd is the process that TearDown
            // signals and reaps; -e sends its log to the redirected standard error. sshd insists
            // on an absolute path as its own name, because it executes itself again for
            // connections.
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (m_work / "sshd_config").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Connecting before the server listens would fail as a closed port, so the tests start
        // only once the log reports it.
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(m_work / "sshd.log").find("Server listening") != std::string::npos; }))
            << ReadFile(m_work / "sshd.log");
        // Both folder and file name contain a space, so every upload from here also tests the
        // quoting of paths.
        m_source = m_work / "out going" / "report 1.bin";
        fs::create_directories(m_source.parent_path());
        // 3145745 bytes: the odd 17 at the end keep the size from being a multiple of a usual
        // block size, so the last block is a short one.
        m_content = RandomBytes(3 * 1024 * 1024 + 17, 7);
        std::ofstream(m_source, std::ios::binary) << m_content;
    }

    void TearDown() override
    {
        // The check matters beyond tidiness: kill with -1, the value before a start or after a
        // failed fork, would signal every process root may reach.
        if (m_sshd > 0)
        {
            kill(m_sshd, SIGTERM);
            waitpid(m_sshd, nullptr, 0);
        }
    }

    std::string Destination(const std::string& path = {}) const
    {
        return m_account->Name() + "@127.0.0.1#" + std::to_string(m_port) + (path.empty() ? "" : ":" + path);
    }

    // A folder in the account's home that the account owns.
    fs::path MakeHomeFolder(const std::string& name) const
    {
        fs::path folder = fs::path(m_account->Home()) / name;
        fs::create_directories(folder);
        // The folder is created by root, and the server writes as the account, so without this
        // change of owner uploads into it would be refused.
        EXPECT_EQ(chown(folder.c_str(), m_account->Uid(), m_account->Gid()), 0);
        return folder;
    }

    std::unique_ptr<TestAccount> m_account;
    fs::path m_work;
    int m_port = 0;
    pid_t m_sshd = -1;
    fs::path m_source;
    std::string m_content;
};

// Three runs build on each other: the first is refused with code 3 and must leave no trace, the
// second records the key, and the third passes without the accepting option because of that
// record.
TEST_F(SkiffOpenSsh, PasswordUploadRecordsAnUnknownHostKeyOnlyWhenAllowed)
{
    std::string errors;
    const fs::path landed = fs::path(m_account->Home()) / "report 1.bin";
    EXPECT_EQ(RunSkiff({"--noprompt", "--pw", kPassword, "--auth", "password", m_source.string(), Destination()},
                       errors),
              3)
        << errors;
    EXPECT_NE(errors.find("unknown"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(KnownHosts()));
    EXPECT_FALSE(fs::exists(landed));

    ASSERT_EQ(RunSkiff({"--noprompt", "--accepthostkeys", "--pw", kPassword, "--auth", "password,publickey",
                        m_source.string(), Destination()},
                       errors),
              0)
        << errors;
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of random bytes.
    EXPECT_TRUE(ReadFile(landed) == m_content);
    struct stat info {};
    ASSERT_EQ(stat(landed.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, m_account->Uid());
    const std::string recorded = ReadFile(KnownHosts());
    // rfind with position 0 matches only at the start, so this is a prefix test: the record must
    // begin with the bracketed address and port, then the key type.
    EXPECT_EQ(recorded.rfind("[127.0.0.1]:" + std::to_string(m_port) + " ssh-ed25519 AAAA", 0), 0u) << recorded;

    // Known now: no acceptance needed; a folder on the server takes the source's name, and an upload over an
    // existing file replaces it whole.
    const fs::path inbox = MakeHomeFolder("inbox");
    // The old file is longer than the new one, 5242880 against 3145745 bytes. An upload that
    // overwrote without truncating would leave 2097135 old bytes at the end and fail the
    // comparison.
    std::ofstream(inbox / "report 1.bin") << std::string(5 * 1024 * 1024, 'x');
    ASSERT_EQ(chown((inbox / "report 1.bin").c_str(), m_account->Uid(), m_account->Gid()), 0);
    EXPECT_EQ(RunSkiff({"--noprompt", "--pw", kPassword, "--auth", "", m_source.string(), Destination("inbox")},
                       errors),
              0)
        << errors;
    EXPECT_TRUE(ReadFile(inbox / "report 1.bin") == m_content);
    // A host that is already known must not be added a second time.
    EXPECT_EQ(ReadFile(KnownHosts()), recorded);
}

// Started as another account, skiff records the host in that account's own file and leaves the service's alone.
TEST_F(SkiffOpenSsh, AnotherAccountKeepsItsOwnKnownHosts)
{
    const fs::path outgoing = MakeHomeFolder("outgoing");
    const fs::path source = outgoing / "mine.bin";
    std::ofstream(source, std::ios::binary) << m_content;
    // skiff runs as the account here, so the source is handed to it as well.
    ASSERT_EQ(chown(source.c_str(), m_account->Uid(), m_account->Gid()), 0);
    const fs::path own = fs::path(m_account->Home()) / ".config" / "skiff" / "known_hosts";
    std::string errors;
    ASSERT_EQ(RunSkiff({"--noprompt", "--accepthostkeys", "-v", "--pw", kPassword, "--auth", "password",
                        source.string(), Destination("landed.bin")},
                       errors, m_account.get()),
              0)
        << errors;
    EXPECT_TRUE(ReadFile(fs::path(m_account->Home()) / "landed.bin") == m_content);
    const std::string recorded = ReadFile(own);
    EXPECT_EQ(recorded.rfind("[127.0.0.1]:" + std::to_string(m_port) + " ssh-ed25519 AAAA", 0), 0u) << recorded;
    struct stat info {};
    ASSERT_EQ(stat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, m_account->Uid());
    EXPECT_FALSE(fs::exists(KnownHosts()));

    // The next run finds the host known in that file.
    ASSERT_EQ(RunSkiff({"--noprompt", "-v", "--pw", kPassword, "--auth", "password", source.string(),
                        Destination("again.bin")},
                       errors, m_account.get()),
              0)
        << errors;
    // RunSkiff clears the string at the start of each run, so this text comes from the second run
    // alone.
    EXPECT_NE(errors.find(" is known"), std::string::npos) << errors;
    EXPECT_EQ(ReadFile(own), recorded);
}

// Plants a different key of the same type under the server's address, then checks that even the
// accepting option can't get past it, that the record stays as it was and that nothing is
// uploaded.
TEST_F(SkiffOpenSsh, ChangedHostKeyAlwaysFails)
{
    std::string output;
    ASSERT_EQ(RunShell("ssh-keygen -q -t ed25519 -N '' -f " + (m_work / "other_key").string(), output), 0);
    std::string other = ReadFile(m_work / "other_key.pub");
    fs::create_directories(KnownHosts().parent_path());
    // A public key file reads "type key comment". Cutting at the last space drops the comment and
    // leaves "type key", the form a known hosts line needs after the host.
    const std::string known = "[127.0.0.1]:" + std::to_string(m_port) + " " + other.substr(0, other.rfind(' ')) + "\n";
    std::ofstream(KnownHosts()) << known;
    std::string errors;
    EXPECT_EQ(RunSkiff({"--noprompt", "--accepthostkeys", "--pw", kPassword, "--auth", "password", m_source.string(),
                        Destination()},
                       errors),
              3)
        << errors;
    EXPECT_NE(errors.find("changed"), std::string::npos) << errors;
    EXPECT_EQ(ReadFile(KnownHosts()), known);
    EXPECT_FALSE(fs::exists(fs::path(m_account->Home()) / "report 1.bin"));
}

// Both runs ask for a move. The first fails with code 5 on a missing remote folder; the second
// goes without the accepting option, so it also depends on the first having recorded the host key
// before its upload failed.
TEST_F(SkiffOpenSsh, KeyWithPassPhraseUploadsAndMoveDeletesTheSourceOnlyAfterSuccess)
{
    const fs::path log = m_work / "logs" / "skiff.log";
    fs::create_directories(log.parent_path());
    std::string errors;
    // A failed upload keeps the source, and leaves nothing on the server.
    EXPECT_EQ(RunSkiff({"--noprompt", "--accepthostkeys", "-v", "--log", log.string(), "--move", "-i",
                        (m_work / "id_ecdsa").string(), "-p", kPassphrase, "--auth", "publickey", m_source.string(),
                        Destination("no such folder/report.bin")},
                       errors),
              5)
        << errors;
    EXPECT_TRUE(fs::exists(m_source));

    ASSERT_EQ(RunSkiff({"--noprompt", "-v", "--log", log.string(), "--move", "-i", (m_work / "id_ecdsa").string(),
                        "-p", kPassphrase, "--auth", "publickey", m_source.string(), Destination("moved.bin")},
                       errors),
              0)
        << errors;
    EXPECT_FALSE(fs::exists(m_source));
    EXPECT_TRUE(ReadFile(fs::path(m_account->Home()) / "moved.bin") == m_content);

    // The verbose log tells what happened and holds no secret.
    const std::string written = ReadFile(log);
    EXPECT_NE(written.find("Authenticated as " + m_account->Name()), std::string::npos) << written;
    EXPECT_NE(written.find("Deleted the source"), std::string::npos) << written;
    EXPECT_EQ(written.find(kPassphrase), std::string::npos) << written;
    // Stricter than the check before it: one word of the secret is enough to fail, so part of it
    // can't slip through. It also means that skiff's log messages must not use that word
    // themselves.
    EXPECT_EQ(written.find("phrase"), std::string::npos) << written;
}

TEST_F(SkiffOpenSsh, ExitCodesTellTheKindsOfFailureApart)
{
    const std::string key = (m_work / "id_ecdsa").string();
    const std::string source = m_source.string();
    // Asks for another free port and starts nothing on it, so a connection there is refused.
    const std::string closed = m_account->Name() + "@127.0.0.1#" + std::to_string(FreePort());
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        int code;
    };
    // The codes expected here group failures by cause: 1 for a bad command line, 2 for no
    // connection, 4 for a refused login or unusable credentials, 5 for the server's file side, 6
    // for local files. Code 3, the host key, is covered by the tests above.
    const Case cases[] = {
        {"unknown option", {"--bogus", source, Destination()}, 1},
        {"no destination", {"--pw", kPassword, source}, 1},
        {"destination without port", {source, m_account->Name() + "@127.0.0.1"}, 1},
        {"option without value", {source, Destination(), "--log"}, 1},
        {"unknown method", {"--auth", "hostbased", source, Destination()}, 1},
        {"closed port", {"--pw", kPassword, source, closed}, 2},
        {"wrong password", {"--pw", "not the password", "--auth", "password", source, Destination()}, 4},
        {"method the credentials lack", {"--pw", kPassword, "--auth", "publickey", source, Destination()}, 4},
        {"wrong pass phrase", {"-i", key, "-p", "wrong", source, Destination()}, 4},
        {"missing source", {"--pw", kPassword, (m_work / "nothing.bin").string(), Destination()}, 6},
        {"source is a folder", {"--pw", kPassword, m_work.string(), Destination()}, 6},
        {"missing key file", {"-i", (m_work / "no_key").string(), source, Destination()}, 6},
        {"remote folder missing", {"--pw", kPassword, source, Destination("/no/such/folder/x.bin")}, 5},
    };
    std::string errors;
    for (const Case& c : cases)
    {
        // The shared options come first, so the case that ends in "--log" really has nothing after
        // it to take as a value.
        std::vector<std::string> options = {"--noprompt", "--accepthostkeys"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        // EXPECT lets the loop go on after a failure, and the case name in the message tells which
        // row it was.
        EXPECT_EQ(RunSkiff(options, errors), c.code) << c.name << ": " << errors;
        EXPECT_FALSE(errors.empty()) << c.name;
        // No message may repeat the password, including those of the cases that fail while the
        // command line is being read.
        EXPECT_EQ(errors.find(kPassword), std::string::npos) << c.name << ": " << errors;
    }
    // All cases share one source file, and none asks for a move, so it must still be there at the
    // end.
    EXPECT_TRUE(fs::exists(m_source));
}

// Dravik's own SFTP as the peer, by password.
TEST(SkiffDravik, UploadsToTheServiceBySftp)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    // Objects are destroyed in reverse order, so the server goes first, then the account, then the
    // PAM service.
    TestPamService pam;
    TestAccount account(kPassword);
    ASSERT_TRUE(account.Made());
    // The others' search bit lets the account pass through the root folder to paths below it
    // without being able to list it.
    fs::permissions(TestSystemRoot(), fs::perms(0711));
    DravikProcess server;
    server.Start();
    // The port is used only after the service reports its start, so the upload can't come too
    // early.
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const fs::path source = fs::path(TestSystemRoot()) / "dravik-upload.bin";
    const std::string content = RandomBytes(2 * 1024 * 1024 + 5, 11);
    std::ofstream(source, std::ios::binary) << content;
    std::string errors;
    ASSERT_EQ(RunSkiff({"--noprompt", "--accepthostkeys", "--move", "--pw", kPassword, "--auth", "password",
                        source.string(), account.Name() + "@127.0.0.1#" + std::to_string(server.Port()) + ":up.bin"},
                       errors),
              0)
        << errors << server.Output();
    EXPECT_TRUE(ReadFile(fs::path(account.Home()) / "up.bin") == content);
    // Together with the content check above, this shows that the move deleted the source after a
    // complete upload.
    EXPECT_FALSE(fs::exists(source));
}
}
