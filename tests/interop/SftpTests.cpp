// The SFTP subsystem of the real service program: a raw client that sends packets byte by byte (VERSION, status
// tables, the pending queue, handles, malformed requests, extensions, su), and the real clients moving files:
// OpenSSH sftp, curl, lftp, paramiko, AsyncSSH at versions 4 to 6 and PuTTY's psftp. Real accounts and PAM;
// skipped without root.
#include "AsleepThreads.h"
#include "BackgroundCommand.h"
#include "DravikProcess.h"
#include "RandomBytes.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <signal.h>
#include <sstream>
#include <stdio.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// What the raw client printed: every "name: value" line, in order, under its name.
using Replies = std::multimap<std::string, std::string>;

Replies ParseReplies(const std::string& output)
{
    Replies replies;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            replies.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    return replies;
}

std::string One(const Replies& replies, const std::string& name)
{
    const auto found = replies.find(name);
    return found == replies.end() ? "(missing)" : found->second;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class Sftp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestAccount::Available())
            GTEST_SKIP() << "needs root and the account tools";
        m_pam = std::make_unique<TestPamService>();
        m_account = std::make_unique<TestAccount>();
        ASSERT_TRUE(m_account->Made());
        m_folder = fs::path(TestSystemRoot()) / "client";
        fs::create_directories(m_folder);
        fs::permissions(TestSystemRoot(), fs::perms(0711));
        SetConfigString("Public Key Folder", (m_folder / "keys" / "%USER%").string());
        m_home = m_account->Home();
        WriteAsUser("data.txt", "line one\r\nline two\r\n");
        MakeFolderAsUser("full");
        WriteAsUser("full/inner.txt", "x");
    }

    void StartServer(const std::vector<std::string>& environment = {})
    {
        m_server.Start(environment);
        ASSERT_TRUE(m_server.WaitForOutput("has started")) << m_server.Output();
        m_port = m_server.Port();
    }

    void WriteAsUser(const std::string& name, const std::string& content)
    {
        const fs::path path = fs::path(m_home) / name;
        std::ofstream(path, std::ios::binary) << content;
        chown(path.c_str(), m_account->Uid(), m_account->Gid());
    }

    // A file of the account's that a download needs several windows for, whatever window the client grants; its
    // content.
    std::string WriteLargeAsUser(const std::string& name)
    {
        const std::string content = RandomBytes((4 << 20) + 5, 4);
        WriteAsUser(name, content);
        return content;
    }

    void MakeFolderAsUser(const std::string& name)
    {
        const fs::path path = fs::path(m_home) / name;
        fs::create_directories(path);
        chown(path.c_str(), m_account->Uid(), m_account->Gid());
    }

    // The raw client's scenario against the server, logged on as the test's account or another; what it printed.
    Replies Raw(const std::string& scenario) { return RawAs(*m_account, scenario); }
    Replies RawAs(const TestAccount& account, const std::string& scenario)
    {
        std::string output;
        RunShell("/usr/bin/python3 -W ignore " DRAVIK_INTEROP_SOURCE "/SftpRawClient.py " + std::to_string(m_port) +
                     " " + account.Name() + " '" + account.Password() + "' " + scenario,
                 output);
        m_lastOutput = output;
        return ParseReplies(output);
    }

    // A key of the account's, authorised in the server's key folder; its path.
    std::string Key()
    {
        const std::string path = (m_folder / "id_ecdsa").string();
        std::string output;
        if (!fs::exists(path))
            RunShell("ssh-keygen -q -t ecdsa -b 256 -N '' -f " + path, output);
        const fs::path keys = m_folder / "keys" / m_account->Name();
        fs::create_directories(keys);
        fs::copy_file(path + ".pub", keys / "id_ecdsa.pub", fs::copy_options::overwrite_existing);
        return path;
    }

    // OpenSSH's sftp with the account's key (and the options given) running a batch of commands; its status,
    // output in out.
    int OpenSshSftp(const std::string& commands, std::string& out, const std::string& options = "")
    {
        const std::string batch = (m_folder / "batch").string();
        std::ofstream(batch) << commands;
        return RunShell("cd " + m_folder.string() + " && sftp " + options +
                            " -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o IdentitiesOnly=yes -i " + Key() + " -P " +
                            std::to_string(m_port) + " -b " + batch + " " + m_account->Name() + "@127.0.0.1 2>&1",
                        out);
    }

    // The roots the commands make in place of the default unrestricted one, written by the configuration tool.
    void ConfigureRoots(const std::string& commands)
    {
        const std::string file = (m_folder / "roots.txt").string();
        std::ofstream(file) << "sftp remove <Unrestricted>\n" << commands << "save\n";
        // The tool's defaults (the user database file, the host key) name the test's own program folder, not the
        // build tree's, which every test shares.
        SetConfigString("Main Directory", m_server.ProgramFolder(), "Install");
        std::string output;
        ASSERT_EQ(RunShell(std::string(DRAVIKCONFIG_PROGRAM) + " exec " + file + " 2>&1", output), 0) << output;
    }

    std::unique_ptr<TestPamService> m_pam;
    std::unique_ptr<TestAccount> m_account;
    DravikProcess m_server;
    fs::path m_folder;
    std::string m_home;
    int m_port = 0;
    std::string m_lastOutput;
};

// An sshfs mount, in the foreground of a process of its own so that it can be stopped; unmounted and killed in
// every path, so that no mount that does not answer outlives the test. Killed, not asked to end: a request of a
// server thread that sshfs has taken waits for sshfs's answer, which may wait for that server, even as it exits.
class SshfsMount
{
public:
    SshfsMount(const fs::path& point, const std::string& arguments)
        : m_point(Made(point)),
          m_sshfs("sshfs -f " + arguments + " " + point.string(), point.string() + ".log")
    {
    }
    ~SshfsMount()
    {
        Resume();
        std::string ignored;
        RunShell("fusermount3 -u -z " + m_point.string() + " || umount -l " + m_point.string(), ignored);
        m_sshfs.Stop(SIGKILL);
    }
    SshfsMount(const SshfsMount&) = delete;
    SshfsMount& operator=(const SshfsMount&) = delete;

    bool Mounted() const
    {
        std::ifstream table("/proc/self/mountinfo");
        const std::string line(std::istreambuf_iterator<char>(table), {});
        return line.find(" " + m_point.string() + " ") != std::string::npos;
    }
    std::string Log() const { return m_sshfs.Output(); }
    // The file system stops answering: every call on the mount waits until it is resumed.
    void Stop() { m_sshfs.Signal(SIGSTOP); }
    void Resume() { m_sshfs.Signal(SIGCONT); }

private:
    // The mount point, made before sshfs starts.
    static fs::path Made(const fs::path& point)
    {
        fs::create_directories(point);
        return point;
    }

    fs::path m_point;
    BackgroundCommand m_sshfs;
};

// The extension names of a VERSION packet in order.
std::vector<std::string> Extensions(const Replies& replies)
{
    std::vector<std::string> names;
    const auto range = replies.equal_range("extension");
    for (auto it = range.first; it != range.second; ++it)
        names.push_back(it->second);
    return names;
}
}

TEST_F(Sftp, VersionPacketsOfVersionsTwoThreeAndSix)
{
    SetConfigDword("Use Single Virtual Root", 0);
    StartServer();
    Replies two = Raw("version 2");
    EXPECT_EQ(One(two, "version-packet"), "0200000002") << m_lastOutput;

    const std::vector<std::string> common = {"supported", "supported2", "vendor-id", "versions",
                                             "statvfs@openssh.com"};
    Replies three = Raw("version 3");
    EXPECT_EQ(One(three, "version"), "3");
    std::vector<std::string> expected = {"newline@dravik.felmora.com", "fs-roots@dravik.felmora.com",
                                         "default-fs-attribs@dravik.felmora.com"};
    expected.insert(expected.end(), common.begin(), common.end());
    EXPECT_EQ(Extensions(three), expected) << m_lastOutput;
    // This system's line end is LF.
    EXPECT_EQ(One(three, "data newline@dravik.felmora.com"), "00000001" "0a");
    // "versions" comes wrapped in a second string for clients without the plain-text capability.
    const std::string versions = "3,4,5,6,draft-ietf-secsh-filexfer-11@dravik.felmora.com,partial-v6@dravik.felmora.com";
    std::ostringstream hex;
    for (unsigned char c : versions)
        hex << std::hex << (c < 16 ? "0" : "") << static_cast<int>(c);
    char length[9];
    snprintf(length, sizeof length, "%08zx", versions.size());
    EXPECT_EQ(One(three, "data versions"), std::string(length) + hex.str());
    EXPECT_EQ(One(three, "data statvfs@openssh.com"), "32");
    const std::string vendor = One(three, "data vendor-id");
    EXPECT_NE(vendor.find("4472617669"), std::string::npos) << vendor;  // "Dravik"
    // The build number's words are those of the version text before it ("4.1.0 (build 808)").
    std::string text;
    for (size_t at = 0; at + 1 < vendor.size(); at += 2)
        text += static_cast<char>(std::stoi(vendor.substr(at, 2), nullptr, 16));
    unsigned major = 0, minor = 0, release = 0, number = 0;
    ASSERT_EQ(sscanf(text.c_str() + text.find("Dravik") + 10, "%u.%u.%u (build %u)", &major, &minor, &release, &number),
              4)
        << text;
    char build[17];
    snprintf(build, sizeof build, "%04x%04x%08x", major, minor, number);
    EXPECT_EQ(vendor.substr(vendor.size() - 16), build);
    // The file-name rules: one set, the nine characters a name may not hold, the 23 reserved names.
    const std::string rules = One(three, "data default-fs-attribs@dravik.felmora.com");
    EXPECT_EQ(rules.substr(0, 34), "00000001" "00000009" "5c2f3a2a3f223c3e7c");
    EXPECT_EQ(rules.substr(34, 8), "00000017");

    Replies six = Raw("version 6");
    EXPECT_EQ(One(six, "version"), "6");
    expected.insert(expected.begin() + 1, "newline");
    EXPECT_EQ(Extensions(six), expected) << m_lastOutput;
    EXPECT_EQ(One(six, "data newline"), "0a");
    const std::string supported2 = One(six, "data supported2");
    // Five masks, the two block vectors, no attribute extensions, then 16 extension names.
    EXPECT_EQ(supported2.substr(0, 64), "800003f9" "00000017" "000009ff" "001f01ff" "00020000" "00ff" "0000"
                                        "00000000" "00000010");
}

// Text-mode writes store the line end the server announces, also where a CR LF pair is split between two writes;
// a lone CR stays, a CR at the very end too.
TEST_F(Sftp, TextModeWritesStoreThisSystemsLineEnd)
{
    StartServer();
    for (const char* version : {"4", "6"})
    {
        SCOPED_TRACE(std::string("version ") + version);
        const std::string name = std::string("text-") + version + ".txt";
        const Replies replies = Raw(std::string("text ") + version + " " + name);
        for (const char* step : {"write-0", "write-1", "write-2", "close"})
            EXPECT_EQ(One(replies, step), "0") << step << m_lastOutput;
        EXPECT_EQ(ReadFile(fs::path(m_home) / name), "one\ntwo\nthree\n\rx\nlast\r");
    }
}

// A WRITE writes the data its packet declares, whatever the packet's shape: whole or streamed in pieces, in order
// or not, with filler after the data (which is never written); a data string declared past the packet's end is a
// bad message and writes nothing. The log counts the bytes written.
TEST_F(Sftp, WritesLeaveExactlyTheDeclaredData)
{
    StartServer();
    const Replies replies = Raw("write-shapes " + m_home);
    const std::string eightWrites = "0,0,0,0,0,0,0,0,0 same=1";
    const struct
    {
        const char* shape;
        std::string answers;
        int uploaded;
    } cases[] = {
        {"whole", eightWrites, 32768},
        {"shuffled", eightWrites, 32768},
        {"header-apart", eightWrites, 32768},
        {"header-cut", eightWrites, 32768},
        {"filler", eightWrites, 32768},
        {"filler-shuffled", eightWrites, 32768},
        {"filler-streamed", eightWrites, 32768},
        {"past-end", "5,0,0 same=1", 100},
        {"past-end-streamed", "5,0,0 same=1", 100},
    };
    for (const auto& expected : cases)
    {
        SCOPED_TRACE(expected.shape);
        EXPECT_EQ(One(replies, expected.shape), expected.answers) << m_lastOutput;
        EXPECT_TRUE(m_server.WaitForOutput("/" + std::string(expected.shape) + ".bin': " +
                                           std::to_string(expected.uploaded) + " bytes uploaded"))
            << m_server.Output();
    }
}

// A channel is a byte stream: a 1 MiB WRITE, longer than a packet assembled whole, is written exactly whatever
// length its first channel message has, a cut inside its header too; a shorter one sent a byte a message as well.
TEST_F(Sftp, AWriteIsWrittenWhereverItsChannelMessagesCutIt)
{
    StartServer();
    const Replies replies = Raw("write-cuts " + m_home + " 1048576 " + std::to_string(64 * 1024));
    for (int at = 1; at <= 40; ++at)
    {
        const std::string name = "cut-" + std::to_string(at);
        EXPECT_EQ(One(replies, name), "0,0 same=1") << name << m_lastOutput;
        EXPECT_TRUE(m_server.WaitForOutput("/" + name + ".bin': 1048576 bytes uploaded")) << m_server.Output();
    }
    EXPECT_EQ(One(replies, "bytewise"), "0,0 same=1") << m_lastOutput;
    EXPECT_TRUE(m_server.WaitForOutput("/bytewise.bin': 65536 bytes uploaded")) << m_server.Output();
}

TEST_F(Sftp, StatusCodesFollowTheNegotiatedVersion)
{
    StartServer();
    Replies three = Raw("statuses 3");
    EXPECT_EQ(One(three, "remove-missing"), "2") << m_lastOutput;
    EXPECT_EQ(One(three, "mkdir-missing-parent"), "2");
    EXPECT_EQ(One(three, "rmdir-not-empty"), "4");
    EXPECT_EQ(One(three, "mkdir-existing"), "4");
    EXPECT_EQ(One(three, "realpath-missing"), "2");
    const std::string newName = One(three, "realpath-new-name");
    EXPECT_EQ(newName.substr(newName.size() - 13), "/no-such-file") << m_lastOutput;
    EXPECT_EQ(One(three, "realpath-stat-always"), "2");
    for (const char* open : {"open-missing", "create-missing-parent", "create-under-file", "open-file-as-folder"})
        EXPECT_EQ(One(three, open), "2") << open;
    EXPECT_EQ(One(three, "create-existing"), "4");
    Replies six = Raw("statuses 6");
    EXPECT_EQ(One(six, "remove-missing"), "2") << m_lastOutput;
    EXPECT_EQ(One(six, "mkdir-missing-parent"), "10");
    EXPECT_EQ(One(six, "rmdir-not-empty"), "18");
    EXPECT_EQ(One(six, "mkdir-existing"), "11");
    // A missing file is "no such file"; a missing folder, or a file where a folder should be, "no such path".
    EXPECT_EQ(One(six, "open-missing"), "2");
    for (const char* open : {"create-missing-parent", "create-under-file", "open-file-as-folder"})
        EXPECT_EQ(One(six, open), "10") << open;
    EXPECT_EQ(One(six, "create-existing"), "11");
    Replies two = Raw("version2-status");
    // STATUS, request id 1, code 2, and nothing after the code.
    EXPECT_EQ(One(two, "status-bytes"), "65" "00000001" "00000002") << m_lastOutput;
}

TEST_F(Sftp, RequestsWaitingForTheEnvironmentAreAnsweredInOrderUpToTheLimit)
{
    SetConfigDword("Load User Environment", 1);
    // The requests wait only while the account's environment is loaded for the first time: the client holds that
    // load back until the server has taken in all of them, and the second case logs on as an account of its own.
    const std::string gate = (m_folder / "environment").string();
    m_pam->ReadSessionEnvironmentFrom(gate);
    StartServer();
    Replies waiting = Raw("queue 129 " + gate);
    EXPECT_EQ(One(waiting, "answered"), "129") << m_lastOutput;
    EXPECT_EQ(One(waiting, "in-order"), "1");
    EXPECT_EQ(One(waiting, "closed"), "0");
    const TestAccount other;
    ASSERT_TRUE(other.Made());
    Replies overflow = RawAs(other, "queue 130 " + gate);
    EXPECT_EQ(One(overflow, "answered"), "0") << m_lastOutput;
    EXPECT_EQ(One(overflow, "closed"), "1");
    // The server goes on serving.
    EXPECT_EQ(One(Raw("version 3"), "version"), "3") << m_server.Output();
}

TEST_F(Sftp, FirstRequestOtherThanInitClosesTheChannel)
{
    StartServer();
    Replies replies = Raw("no-init");
    EXPECT_EQ(One(replies, "closed"), "1") << m_lastOutput;
    EXPECT_TRUE(m_server.WaitForOutput("The client did not send an init packet"));
}

TEST_F(Sftp, BadHandlesAreAnsweredAndSlotsAreReused)
{
    StartServer();
    Replies replies = Raw("handles");
    EXPECT_NE(One(replies, "short-handle").find("(5, '"), std::string::npos) << m_lastOutput;
    EXPECT_NE(One(replies, "short-handle").find("SftpHost:00676"), std::string::npos);
    EXPECT_NE(One(replies, "empty-slot").find("SftpHost:00676"), std::string::npos);
    EXPECT_EQ(One(replies, "opendir-index"), "0");
    EXPECT_NE(One(replies, "read-directory").find("SftpHost:00708"), std::string::npos);
    EXPECT_EQ(One(replies, "file-index"), "1");
    EXPECT_NE(One(replies, "readdir-file").find("SftpHost:00736"), std::string::npos);
    EXPECT_NE(One(replies, "close-directory").find("(0, 'SFTP_I_SUCCESS"), std::string::npos) << m_lastOutput;
    EXPECT_EQ(One(replies, "reused-index"), "0");
    EXPECT_NE(One(replies, "text-seek-binary").find("SftpHost:02179"), std::string::npos);
}

// Each handle holds a descriptor of the one server process, charged to the account. Under a limit of 1,024 the
// logged-on accounts share 256 descriptors: one account alone holds all but the room kept for three more accounts,
// 112, of which its logon and its SFTP session channel take 13. Past that, opens fail as in a process out of
// descriptors (status 4) and the session goes on; a handle closed makes room for one more.
TEST_F(Sftp, AnAccountAloneHoldsAllButTheRoomKeptForOtherAccountsInHandles)
{
    m_server.SetLauncher({"prlimit", "--nofile=1024:1024", "--"});
    StartServer();
    Replies replies = Raw("handle-cap 99");
    EXPECT_EQ(One(replies, "handles"), "99") << m_lastOutput;
    EXPECT_EQ(One(replies, "refusals"), "3");
    EXPECT_EQ(One(replies, "refusal").substr(0, 4), "(4, ") << m_lastOutput;
    EXPECT_EQ(One(replies, "alike"), "1");
    EXPECT_EQ(One(replies, "opendir").substr(0, 4), "(4, ") << m_lastOutput;
    EXPECT_EQ(One(replies, "close"), "0");
    EXPECT_EQ(One(replies, "reopened"), "1");
    EXPECT_EQ(One(replies, "full-again"), "None");
    EXPECT_NE(m_server.Output().find(m_account->Name() + " has reached its share of the server's descriptors: it "
                                                          "holds 112, and an account holds more than 64 only while 144 "
                                                          "stay free for the other accounts, so the SFTP handle is "
                                                          "refused"),
              std::string::npos)
        << m_server.Output();
}

TEST_F(Sftp, AWatchedDirectoryTakesTheTwoDescriptorsItHolds)
{
    // The same 99 places: with 98 files open the last place takes a plain directory and not a watched one, whose
    // change notices hold a descriptor of their own.
    m_server.SetLauncher({"prlimit", "--nofile=1024:1024", "--"});
    StartServer();
    Replies replies = Raw("watch-places 98");
    EXPECT_EQ(One(replies, "files"), "98") << m_lastOutput;
    EXPECT_EQ(One(replies, "watch"), "4") << m_lastOutput;
    EXPECT_EQ(One(replies, "plain"), "1");
    EXPECT_EQ(One(replies, "watch-after-closes"), "1") << m_lastOutput;
}

TEST_F(Sftp, AnAccountsClientsTogetherHoldMoreThanAFewThousandHandlesUnderALargeLimit)
{
    // Under a limit of 20,000 the logged-on accounts share 8,976 descriptors and one account alone holds all but
    // the room kept for three more accounts, 3,927: two logons and three SFTP session channels take 38, handles the
    // rest. The
    // bound is the account's, in all its sessions and connections together, and another account still has room.
    m_server.SetLauncher({"prlimit", "--nofile=20000:20000", "--"});
    StartServer();
    const TestAccount other;
    ASSERT_TRUE(other.Made());
    Replies replies = Raw("account-handles 3889 " + other.Name() + " '" + other.Password() + "'");
    EXPECT_EQ(One(replies, "handles"), "1944,972,973") << m_lastOutput;
    EXPECT_EQ(One(replies, "refusals"), "2:4,2:4,2:4");
    EXPECT_EQ(One(replies, "goes-on"), "104");
    EXPECT_EQ(One(replies, "close"), "0");
    EXPECT_EQ(One(replies, "reopened"), "1");
    EXPECT_EQ(One(replies, "full-again"), "None");
    EXPECT_EQ(One(replies, "other-account"), "1") << m_lastOutput;
}

TEST_F(Sftp, AMountThatDoesNotAnswerHoldsUpNoRequest)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs /dev/fuse";
    StartServer();
    const fs::path point = m_folder / "mount";
    SshfsMount mount(point, "-F /dev/null -o port=" + std::to_string(m_port) + " -o IdentityFile=" + Key() +
                                " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                " -o BatchMode=yes " +
                                m_account->Name() + "@127.0.0.1:/");
    ASSERT_TRUE(WaitUntil([&] { return mount.Mounted(); }, 30000)) << mount.Log() << m_server.Output();
    // The mount asks this server for its space, which comes from the volume of the path asked about alone: asking
    // every mount would ask this one again, which waits for the answer being made.
    std::string output;
    EXPECT_EQ(RunShell("timeout 30 stat -f -c %b " + point.string(), output), 0) << output;
    Replies replies = Raw("volumes " + point.string());
    EXPECT_EQ(One(replies, "lists-folder"), "1") << m_lastOutput;

    // While the mount answers nothing, the volume listing leaves it out and the space is answered.
    mount.Stop();
    replies = Raw("volumes " + point.string());
    mount.Resume();
    EXPECT_EQ(One(replies, "listing"), "201") << m_lastOutput;
    EXPECT_EQ(One(replies, "lists-root"), "1");
    EXPECT_EQ(One(replies, "lists-folder"), "0");
    EXPECT_EQ(One(replies, "statvfs"), "201");
}

TEST_F(Sftp, MalformedRequestsAreAnsweredOrCloseOnlyTheChannel)
{
    StartServer();
    Replies replies = Raw("malformed");
    EXPECT_NE(One(replies, "short-open").find("(5, '00002: SFTP subsystem received an packet with invalid structure; "
                                              "attempting to continue"),
              std::string::npos)
        << m_lastOutput;
    EXPECT_EQ(One(replies, "after-short"), "104");
    EXPECT_NE(One(replies, "unknown-type").find("(8, "), std::string::npos);
    EXPECT_NE(One(replies, "unknown-type").find("unknown packet type (99)"), std::string::npos);
    EXPECT_EQ(One(replies, "truncated-attributes").substr(0, 4), "(5, ");
    EXPECT_EQ(One(replies, "no-request-id-closed"), "1");
    EXPECT_EQ(One(replies, "huge-count").substr(0, 4), "(5, ");
    EXPECT_EQ(One(replies, "oversized-closed"), "1");
    EXPECT_EQ(One(replies, "connection-kept"), "104");
}

TEST_F(Sftp, ExtensionRequests)
{
    SetConfigString("Sftp Hash Algorithms", "sha256,md5");
    WriteAsUser("blocks.bin", std::string(1000000, 'b'));
    StartServer();
    Replies replies = Raw("extensions");
    EXPECT_EQ(One(replies, "upper-case").substr(0, 4), "(8, ") << m_lastOutput;
    EXPECT_EQ(One(replies, "check-file").substr(0, 4), "(8, ");
    EXPECT_EQ(One(replies, "vendor-id").substr(0, 4), "(0, ");
    // md5 of the whole file, the client's first choice the server offers.
    std::string md5;
    RunShell("md5sum " + m_home + "/data.txt | cut -c1-32", md5);
    EXPECT_EQ(One(replies, "check-file-whole"), "md5 " + md5.substr(0, 32));
    EXPECT_EQ(One(replies, "check-file-blocks"), "sha256 128");
    EXPECT_NE(One(replies, "check-file-unknown"), "0");
    const std::string temp = One(replies, "get-temp-folder");
    EXPECT_EQ(temp.substr(temp.size() - 4), "/tmp");
    EXPECT_EQ(One(replies, "temp-folder"), temp + "/Dravik_" + m_account->Name() + "_00000000");
    EXPECT_EQ(One(replies, "second-temp-folder"), temp + "/Dravik_" + m_account->Name() + "_00000001");
    fs::remove_all("/tmp/Dravik_" + m_account->Name() + "_00000000");
    fs::remove_all("/tmp/Dravik_" + m_account->Name() + "_00000001");
    EXPECT_EQ(One(replies, "home-directory"), "name");
    EXPECT_EQ(One(replies, "home-of-other"), "8");
    const std::string sizes = One(replies, "statvfs-block-sizes");
    EXPECT_NE(sizes.substr(0, 2), "0 ") << sizes;
    EXPECT_EQ(One(replies, "space-available"), "reply 40");
    EXPECT_EQ(One(replies, "version-select-7"), "5");
    EXPECT_EQ(One(replies, "version-select-closed"), "1");
    EXPECT_TRUE(m_server.WaitForOutput("Received vendor-id from remote client"));
}

// A temporary folder the account may list but not write: make-temp-folder answers that access is denied and makes
// nothing.
TEST_F(Sftp, MakeTempFolderWhereTheAccountMayNotWriteIsDenied)
{
    const fs::path temp = m_folder / "closed-temp";
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms(0755));
    m_server.Start({"TMPDIR=" + temp.string()});
    ASSERT_TRUE(m_server.WaitForOutput("has started")) << m_server.Output();
    m_port = m_server.Port();
    const Replies replies = Raw("temp-folders");
    EXPECT_EQ(One(replies, "get-temp-folder"), temp.string()) << m_lastOutput;
    // SSH_FX_PERMISSION_DENIED, both times.
    for (const char* name : {"temp-folder", "second-temp-folder"})
        EXPECT_EQ(One(replies, name).substr(0, 9), "status 3 ") << name << "\n" << m_lastOutput << m_server.Output();
    EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(Sftp, SuIsRefusedWithoutALogonAfterThreeFailures)
{
    StartServer();
    Replies replies = Raw("su 5");
    for (int attempt = 0; attempt < 5; ++attempt)
        EXPECT_EQ(One(replies, "su-" + std::to_string(attempt)), "4") << m_lastOutput;
    EXPECT_EQ(One(replies, "su-revert"), "4");
    EXPECT_TRUE(m_server.WaitForOutput("Failed to su to", 5));
    // Three logons were tried; the later attempts were refused without one, and every failure was logged.
    EXPECT_EQ(m_server.CountInOutput("su command specified user name"), 3) << m_server.Output();
    EXPECT_EQ(m_server.CountInOutput("Failed to su to"), 5);
    EXPECT_EQ(m_server.CountInOutput("too many failed su attempts"), 2);
}

// Wrong su passwords sent at once on seven channels take their source's turn and are answered after PAM's pause by
// a timer, no thread of the server asleep and none sooner than the pause, and one whose channel closes while it
// waits is dropped. A su whose check waits its turn behind one PAM holds answers once that one ends, and a request
// sent right after it, before its answer, runs as the account it logged on: it opens a file only that account
// may read.
TEST_F(Sftp, WrongSuPasswordsAtOnceHoldNoThreadAndTheRequestAfterASuRunsAsItsUser)
{
    const TestAccount other;
    const TestAccount holder;
    ASSERT_TRUE(other.Made());
    ASSERT_TRUE(holder.Made());
    const std::string secret = m_home + "/other-only.txt";
    std::ofstream(secret) << "the other's";
    ASSERT_EQ(chown(secret.c_str(), other.Uid(), other.Gid()), 0);
    ASSERT_EQ(chmod(secret.c_str(), 0400), 0);
    ASSERT_EQ(chmod(m_home.c_str(), 0711), 0);
    const std::string gate = (m_folder / "held").string();
    std::ofstream(gate).close();
    m_pam->HoldAccountChecksWhile(holder.Name(), gate);
    StartServer();
    Replies replies;
    EXPECT_EQ(MostAsleepWhile(m_server.Pid(), [&] {
                  replies = Raw("su-at-once 7 " + other.Name() + " '" + other.Password() + "' other-only.txt " +
                                holder.Name() + " '" + holder.Password() + "' " + gate);
              }),
              0);
    EXPECT_EQ(One(replies, "wrong"), "4,4,4,4,4,4,4") << m_lastOutput;
    ASSERT_NE(One(replies, "earliest"), "(missing)") << m_lastOutput;
    EXPECT_GE(std::stod(One(replies, "earliest")), 0.9) << m_lastOutput;
    EXPECT_EQ(One(replies, "held-su"), "0") << m_lastOutput << m_server.Output();
    EXPECT_EQ(One(replies, "su"), "0") << m_lastOutput << m_server.Output();
    EXPECT_EQ(One(replies, "open"), "102") << m_lastOutput << m_server.Output();
}

// The file system's messages come from the plug-in's own tables: the server logs them with their text.
TEST_F(Sftp, FileSystemMessagesAreLoggedWithTheirText)
{
    StartServer();
    std::string out;
    ASSERT_EQ(OpenSshSftp("pwd\n", out), 0) << out << m_server.Output();
    EXPECT_TRUE(m_server.WaitForOutput("Using home directory '")) << m_server.Output();
    EXPECT_EQ(m_server.CountInOutput("Could not retrieve the error text"), 0) << m_server.Output();
}

// A root the account cannot open is left out with its reason; with no root left the channel closes, and both
// messages are logged with their text.
TEST_F(Sftp, UnreachableRootsAreLoggedWithTheirText)
{
    const fs::path locked = fs::path(TestSystemRoot()) / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::owner_all);
    ConfigureRoots("sftp add locked " + locked.string() + "\n"
                   "sftp allow locked " + m_account->Name() + "\n"
                   "sftp perm locked " + m_account->Name() + " allow all\n");
    StartServer();
    std::string out;
    EXPECT_NE(OpenSshSftp("pwd\n", out), 0) << out;
    EXPECT_TRUE(m_server.WaitForOutput("SFTP root alias 'locked' maps to")) << m_server.Output();
    EXPECT_TRUE(m_server.WaitForOutput("can not be accessed by user")) << m_server.Output();
    EXPECT_TRUE(m_server.WaitForOutput("does not have any roots specified; the channel is being closed"))
        << m_server.Output();
    EXPECT_EQ(m_server.CountInOutput("Could not retrieve the error text"), 0) << m_server.Output();
}

TEST_F(Sftp, OpenSshMovesFilesAndManagesFolders)
{
    StartServer();
    const fs::path upload = m_folder / "upload.bin";
    // Larger than every window and buffer on the way, and than the resume offsets below; speed is the
    // benchmark's business.
    std::ofstream(upload, std::ios::binary) << RandomBytes(16 << 20, 15);
    std::string out;
    ASSERT_EQ(OpenSshSftp("put upload.bin big.bin\nget big.bin back.bin\nmkdir made\ncd made\nput upload.bin inside.bin\n"
                          "cd ..\nls -l\nrename big.bin renamed.bin\nrm made/inside.bin\nrmdir made\ndf\n",
                          out),
              0)
        << out << m_server.Output();
    EXPECT_TRUE(ReadFile(m_folder / "back.bin") == ReadFile(upload));
    EXPECT_TRUE(ReadFile(fs::path(m_home) / "renamed.bin") == ReadFile(upload));
    EXPECT_FALSE(fs::exists(fs::path(m_home) / "made"));
    EXPECT_NE(out.find("renamed.bin"), std::string::npos) << out;
    struct stat info {};
    ASSERT_EQ(stat((fs::path(m_home) / "renamed.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, m_account->Uid());

    // Resumed transfers continue where the partial files end.
    fs::resize_file(m_folder / "back.bin", 12345678);
    ASSERT_EQ(OpenSshSftp("reget renamed.bin back.bin\n", out), 0) << out;
    ASSERT_EQ(truncate((fs::path(m_home) / "renamed.bin").c_str(), 7654321), 0);
    ASSERT_EQ(OpenSshSftp("reput upload.bin renamed.bin\n", out), 0) << out;
    EXPECT_TRUE(ReadFile(m_folder / "back.bin") == ReadFile(upload));
    EXPECT_TRUE(ReadFile(fs::path(m_home) / "renamed.bin") == ReadFile(upload));

    // Folders go up and come down whole.
    fs::create_directories(m_folder / "tree" / "sub");
    for (const char* name : {"tree/a.txt", "tree/b.txt", "tree/sub/c.txt"})
        std::ofstream(m_folder / name) << name;
    // "put -r" names the new folder (REALPATH) before it makes it.
    ASSERT_EQ(OpenSshSftp("put -r tree\nget -r tree treeback\n", out), 0) << out << m_server.Output();
    EXPECT_EQ(ReadFile(fs::path(m_home) / "tree" / "a.txt"), "tree/a.txt");
    EXPECT_EQ(ReadFile(fs::path(m_home) / "tree" / "sub" / "c.txt"), "tree/sub/c.txt");
    EXPECT_EQ(ReadFile(m_folder / "treeback" / "sub" / "c.txt"), "tree/sub/c.txt");

    EXPECT_NE(OpenSshSftp("symlink data.txt link.txt\n", out), 0);
    EXPECT_NE(out.find("peration unsupported"), std::string::npos) << out;
}

// Clients that ask for a large file faster than they read it: paramiko asks for every block before it reads an
// answer, OpenSSH's sftp here keeps 1,024 requests in flight. The server takes no more requests while answers wait
// for the client, so every READ is answered and the session's memory stays far below the file's size.
TEST_F(Sftp, PipelinedReadsOfALargeFileAreAllAnsweredInBoundedMemory)
{
    StartServer(SmallQuarantineEnvironment());
    const std::string source = m_home + "/large.bin";
    std::string output;
    ASSERT_EQ(RunShell("head -c 268435456 /dev/urandom > " + source + " && chown " + m_account->Name() + " " + source,
                       output),
              0)
        << output;
    const std::string script = (m_folder / "paramiko_get.py").string();
    std::ofstream(script) << "import sys, paramiko\n"
                             "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                             "t.connect(username=sys.argv[2], password=sys.argv[3])\n"
                             "paramiko.SFTPClient.from_transport(t).get('large.bin', sys.argv[4])\n"
                             "t.close()\n";
    const std::string target = (m_folder / "large.bin").string();
    const struct
    {
        const char* client;
        std::function<int()> get;
    } clients[] = {
        {"paramiko",
         [&] {
             return RunShell("timeout 240 /usr/bin/python3 -W ignore " + script + " " + std::to_string(m_port) + " " +
                                 m_account->Name() + " '" + m_account->Password() + "' " + target + " 2>&1",
                             output);
         }},
        {"OpenSSH sftp -R 1024", [&] { return OpenSshSftp("get large.bin\n", output, "-R 1024"); }},
    };
    for (const auto& client : clients)
    {
        SCOPED_TRACE(client.client);
        fs::remove(target);
        const long before = m_server.MemoryKilobytes("VmRSS");
        m_server.ResetMemoryPeak();
        EXPECT_EQ(client.get(), 0) << output;
        const long peak = m_server.MemoryKilobytes("VmHWM");
        std::cout << "[ memory ] " << client.client << ": the server's resident memory went from " << before
                  << " KiB to a peak of " << peak << " KiB for a 262,144 KiB file" << std::endl;
        std::string compared;
        EXPECT_EQ(RunShell("cmp " + source + " " + target + " 2>&1", compared), 0) << compared;
        EXPECT_LT(peak - before, 48 * 1024);
    }
    EXPECT_EQ(m_server.CountInOutput("Failed to read"), 0) << m_server.Output();
}

// rclone sends its WRITEs in packets sized for 32 KiB whatever their data's length, many files at once: a tree of
// large and small files arrives byte for byte and its check finds no difference, with rclone's defaults.
TEST_F(Sftp, RcloneCopiesATreeThatItsCheckFindsTheSame)
{
    if (access("/usr/bin/rclone", X_OK) != 0)
        GTEST_SKIP() << "needs rclone";
    StartServer();
    const fs::path tree = m_folder / "tree";
    fs::create_directories(tree / "sub");
    std::string output;
    ASSERT_EQ(RunShell("head -c 67108864 /dev/urandom > " + (tree / "64.bin").string() + " && head -c 268435456 " +
                           "/dev/urandom > " + (tree / "sub" / "256.bin").string(),
                       output),
              0)
        << output;
    for (int index = 0; index < 20; ++index)
        std::ofstream(tree / ("small-" + std::to_string(index) + ".txt"), std::ios::binary)
            << RandomBytes(index * 1000 + 1, index);
    // The remote from the environment alone: no configuration file, no options.
    const std::string rclone = "cd " + m_folder.string() + " && RCLONE_CONFIG=" + (m_folder / "none.conf").string() +
                               " RCLONE_CONFIG_SERVER_TYPE=sftp RCLONE_CONFIG_SERVER_HOST=127.0.0.1"
                               " RCLONE_CONFIG_SERVER_PORT=" + std::to_string(m_port) +
                               " RCLONE_CONFIG_SERVER_USER=" + m_account->Name() +
                               " RCLONE_CONFIG_SERVER_KEY_FILE=" + Key() + " timeout 240 rclone ";
    ASSERT_EQ(RunShell(rclone + "copy --transfers 8 tree server:tree 2>&1", output), 0) << output << m_server.Output();
    EXPECT_EQ(RunShell(rclone + "check tree server:tree 2>&1", output), 0) << output;
    EXPECT_NE(output.find("0 differences found"), std::string::npos) << output;
    std::string compared;
    EXPECT_EQ(RunShell("diff -r " + tree.string() + " " + m_home + "/tree 2>&1", compared), 0) << compared;
}

TEST_F(Sftp, AsyncSshAtVersionsFourFiveAndSix)
{
    StartServer();
    for (int version = 4; version <= 6; ++version)
    {
        SCOPED_TRACE("version " + std::to_string(version));
        for (const char* name : {"async.bin", "other.bin", "opened.txt", "hard.bin"})
            fs::remove(fs::path(m_home) / name);
        fs::remove_all(fs::path(m_home) / "listing");
        std::string output;
        RunShell("/usr/bin/python3 -W ignore " DRAVIK_INTEROP_SOURCE "/SftpAsyncClient.py " + std::to_string(m_port) +
                     " " + m_account->Name() + " '" + m_account->Password() + "' " + std::to_string(version) + " " +
                     m_folder.string() + " 2>&1",
                 output);
        const Replies replies = ParseReplies(output);
        EXPECT_EQ(One(replies, "version"), std::to_string(version)) << output;
        EXPECT_EQ(One(replies, "round-trip"), "1");
        EXPECT_EQ(One(replies, "size"), std::to_string(3 * 1024 * 1024 + 17));
        EXPECT_EQ(One(replies, "has-mtime"), "1");
        EXPECT_EQ(One(replies, "mtime-set"), "1200000000") << output;
        EXPECT_EQ(One(replies, "chmod"), version == 4 ? "ok" : "error 8") << output;
        EXPECT_EQ(One(replies, "mode-changed"), version == 4 ? "1" : "0") << output;
        // The listing holds "." and ".." as well.
        if (version != 5)
        {
            EXPECT_EQ(One(replies, "listed"), "122");
        }
        // Without the overwrite flag an existing target stays.
        EXPECT_EQ(One(replies, "rename-existing").substr(0, 6), "error ");
        if (version >= 5)
        {
            EXPECT_EQ(One(replies, "rename-overwrite"), "ok");
            EXPECT_EQ(One(replies, "create-new-again"), "error 11");
            EXPECT_EQ(One(replies, "open-existing"), "created");
        }
        if (version == 6)
        {
            EXPECT_NE(One(replies, "realpath-missing-no-check").find("/no-such-file"), std::string::npos);
            EXPECT_NE(One(replies, "realpath-missing-stat-if").find("/no-such-file"), std::string::npos);
            EXPECT_EQ(One(replies, "realpath-missing-stat-always"), "error 2");
            EXPECT_NE(One(replies, "realpath-compose").find("/listing/f001"), std::string::npos);
            EXPECT_EQ(One(replies, "realpath-compose-same"), "[1, 1, 1]") << output;
            EXPECT_EQ(One(replies, "realpath-checked"), "[1, 1, 1, 1, 1, 1, 1, 1, 1]") << output;
            EXPECT_EQ(One(replies, "link"), "ok");
            EXPECT_EQ(One(replies, "hard-size"), std::to_string(3 * 1024 * 1024 + 17));
        }
        else
        {
            // LINK is a request of version 6 only.
            EXPECT_EQ(One(replies, "link"), "error 8") << output;
        }
    }
}

TEST_F(Sftp, ParamikoMovesFilesAndListsFolders)
{
    StartServer();
    const std::string script = (m_folder / "paramiko_sftp.py").string();
    std::ofstream(script) << "import os, sys, paramiko\n"
                             "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                             "t.connect(username=sys.argv[2], password=sys.argv[3])\n"
                             "s = paramiko.SFTPClient.from_transport(t)\n"
                             "data = os.urandom(5 * 1024 * 1024)\n"
                             "with s.open('p.bin', 'wb') as f: f.write(data)\n"
                             "with s.open('p.bin', 'rb') as f: print('same:', int(f.read() == data))\n"
                             "s.mkdir('pdir')\n"
                             "s.rename('p.bin', 'pdir/q.bin')\n"
                             "print('listed:', ','.join(sorted(a.filename for a in s.listdir_attr('pdir'))))\n"
                             "print('size:', s.stat('pdir/q.bin').st_size)\n"
                             "print('is-dir:', int(s.stat('pdir').st_mode & 0o170000 == 0o040000))\n"
                             "s.remove('pdir/q.bin')\n"
                             "s.rmdir('pdir')\n"
                             "print('cwd:', s.normalize('.'))\n"
                             "t.close()\n";
    std::string output;
    RunShell("/usr/bin/python3 -W ignore " + script + " " + std::to_string(m_port) + " " + m_account->Name() + " '" +
                 m_account->Password() + "' 2>&1",
             output);
    const Replies replies = ParseReplies(output);
    EXPECT_EQ(One(replies, "same"), "1") << output;
    EXPECT_EQ(One(replies, "listed"), "q.bin");
    EXPECT_EQ(One(replies, "size"), std::to_string(5 * 1024 * 1024));
    EXPECT_EQ(One(replies, "is-dir"), "1");
    EXPECT_FALSE(fs::exists(fs::path(m_home) / "pdir"));
}

TEST_F(Sftp, CurlUploadsDownloadsAndSendsQuoteCommands)
{
    StartServer();
    std::ofstream(m_folder / "curl.txt") << "through curl\n";
    const std::string base = "curl -s -S -k -u " + m_account->Name() + ":" + m_account->Password() +
                             " sftp://127.0.0.1:" + std::to_string(m_port) + "/~/";
    std::string output;
    ASSERT_EQ(RunShell(base + "curl.txt -T " + (m_folder / "curl.txt").string() + " 2>&1", output), 0) << output;
    EXPECT_EQ(ReadFile(fs::path(m_home) / "curl.txt"), "through curl\n");
    ASSERT_EQ(RunShell(base + "data.txt -o " + (m_folder / "down.txt").string() + " 2>&1", output), 0) << output;
    EXPECT_EQ(ReadFile(m_folder / "down.txt"), "line one\r\nline two\r\n");
    const std::string large = WriteLargeAsUser("large.bin");
    ASSERT_EQ(RunShell(base + "large.bin -o " + (m_folder / "large.bin").string() + " 2>&1", output), 0) << output;
    EXPECT_TRUE(ReadFile(m_folder / "large.bin") == large);
    ASSERT_EQ(RunShell(base + " -Q 'mkdir curldir' -Q 'rename curl.txt curldir/moved.txt' -Q 'rm data.txt' 2>&1",
                       output),
              0)
        << output;
    EXPECT_EQ(ReadFile(fs::path(m_home) / "curldir" / "moved.txt"), "through curl\n");
    EXPECT_FALSE(fs::exists(fs::path(m_home) / "data.txt"));
}

TEST_F(Sftp, LftpAtVersionsThreeAndSix)
{
    StartServer();
    std::ofstream(m_folder / "lftp.txt") << "through lftp\n";
    const std::string large = WriteLargeAsUser("large.bin");
    for (int version : {3, 6})
    {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::string target = "lftp-" + std::to_string(version) + ".txt";
        std::string output;
        const int status = RunShell(
            "cd " + m_folder.string() + " && lftp -c \"set sftp:protocol-version " + std::to_string(version) +
                "; set sftp:connect-program 'ssh -a -x -F /dev/null -o StrictHostKeyChecking=no "
                "-o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i " +
                Key() + "'; open -u " + m_account->Name() + ", sftp://127.0.0.1:" + std::to_string(m_port) +
                "; put lftp.txt -o " + target + "; mkdir lftpdir" + std::to_string(version) + "; mv " + target +
                " lftpdir" + std::to_string(version) + "/" + target + "; cls -l lftpdir" + std::to_string(version) +
                "; get lftpdir" + std::to_string(version) + "/" + target + " -o back-" + target +
                "; get large.bin -o large-" + std::to_string(version) + ".bin\" 2>&1",
            output);
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find(target), std::string::npos) << output;
        EXPECT_EQ(ReadFile(m_folder / ("back-" + target)), "through lftp\n");
        EXPECT_TRUE(ReadFile(m_folder / ("large-" + std::to_string(version) + ".bin")) == large);
    }
}

TEST_F(Sftp, PsftpMovesFiles)
{
    StartServer();
    const std::string output = m_server.Output();
    const std::string marker = "The MD5 fingerprint for the host key";
    const size_t line = output.find(marker);
    ASSERT_NE(line, std::string::npos) << output;
    const std::string fingerprint = output.substr(output.find(" is ", line) + 4, 47);
    std::ofstream(m_folder / "psftp.txt") << "through psftp\n";
    const std::string large = WriteLargeAsUser("large.bin");
    std::ofstream(m_folder / "psftp.batch") << "put psftp.txt\nmkdir pdir\nmv psftp.txt pdir/psftp.txt\n"
                                               "get pdir/psftp.txt back-psftp.txt\nls pdir\nget large.bin\n";
    std::string out;
    EXPECT_EQ(RunShell("cd " + m_folder.string() + " && psftp -batch -P " + std::to_string(m_port) + " -l " +
                           m_account->Name() + " -pw '" + m_account->Password() + "' -hostkey " + fingerprint +
                           " -b psftp.batch 127.0.0.1 2>&1",
                       out),
              0)
        << out;
    EXPECT_EQ(ReadFile(fs::path(m_home) / "pdir" / "psftp.txt"), "through psftp\n");
    EXPECT_EQ(ReadFile(m_folder / "back-psftp.txt"), "through psftp\n");
    EXPECT_TRUE(ReadFile(m_folder / "large.bin") == large);
}

TEST_F(Sftp, PathsStayInsideTheVirtualRoot)
{
    MakeFolderAsUser("root");
    WriteAsUser("root/inside.txt", "inside");
    MakeFolderAsUser("secret");
    WriteAsUser("secret/s.txt", "secret");
    fs::create_symlink("/etc", fs::path(m_home) / "root" / "out");
    // The one root in place of the default unrestricted one, open to the account for everything and its home.
    ConfigureRoots("sftp add files " + m_home + "/root\n"
                   "sftp allow files " + m_account->Name() + "\n"
                   "sftp perm files " + m_account->Name() + " allow all\n"
                   "sftp togglehome files " + m_account->Name() + "\n");
    StartServer();
    for (const char* version : {"3", "6"})
    {
        SCOPED_TRACE(std::string("version ") + version);
        const Replies replies = Raw(std::string("confinement ") + version);
        EXPECT_EQ(One(replies, "inside"), "handle inside") << m_lastOutput << m_server.Output();
        for (const char* path : {"parent", "backslashes", "symlink-out", "absolute", "drive", "nul", "long-path",
                                 "long-name"})
            EXPECT_EQ(One(replies, path).substr(0, 7), "status ") << path << ": " << m_lastOutput;
    }
}

// Links inside a root: a listing shows a link's target only where it lies beneath the root, and a name swapped
// for a link to a file outside while a client reads it never hands the client that file.
TEST_F(Sftp, LinksInARootNeverShowOrOpenWhatLiesOutside)
{
    MakeFolderAsUser("root");
    WriteAsUser("root/inside.txt", "inside");
    WriteAsUser("root/swap", "inside");
    MakeFolderAsUser("secret");
    WriteAsUser("secret/s.txt", "secret");
    fs::create_symlink(fs::path(m_home) / "secret" / "s.txt", fs::path(m_home) / "root" / "out");
    fs::create_symlink("inside.txt", fs::path(m_home) / "root" / "in");
    fs::create_symlink(fs::path(m_home) / "secret" / "s.txt", fs::path(m_home) / "root" / "other");
    ConfigureRoots("sftp add files " + m_home + "/root\n"
                   "sftp allow files " + m_account->Name() + "\n"
                   "sftp perm files " + m_account->Name() + " allow all\n"
                   "sftp togglehome files " + m_account->Name() + "\n");
    StartServer();
    const std::string swap = (fs::path(m_home) / "root" / "swap").string();
    const std::string other = (fs::path(m_home) / "root" / "other").string();
    std::atomic<bool> stop {false};
    std::thread swapper([&] {
        while (!stop)
            renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    const std::string script = (m_folder / "links.py").string();
    std::ofstream(script) << "import sys, paramiko\n"
                             "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                             "t.connect(username=sys.argv[2], password=sys.argv[3])\n"
                             "s = paramiko.SFTPClient.from_transport(t)\n"
                             "for a in s.listdir_attr('.'):\n"
                             "    if a.filename in ('in', 'out'):\n"
                             "        print('entry-' + a.filename + ':', oct(a.st_mode & 0o170000), a.st_size)\n"
                             "seen = {}\n"
                             "for i in range(300):\n"
                             "    try:\n"
                             "        with s.open('swap', 'rb') as f:\n"
                             "            text = f.read().decode()\n"
                             "    except IOError:\n"
                             "        text = 'refused'\n"
                             "    seen[text] = seen.get(text, 0) + 1\n"
                             "print('inside:', seen.get('inside', 0))\n"
                             "print('secret:', seen.get('secret', 0))\n"
                             "t.close()\n";
    std::string output;
    RunShell("/usr/bin/python3 -W ignore " + script + " " + std::to_string(m_port) + " " + m_account->Name() + " '" +
                 m_account->Password() + "' 2>&1",
             output);
    stop = true;
    swapper.join();
    const Replies replies = ParseReplies(output);
    EXPECT_EQ(One(replies, "entry-in"), "0o100000 6") << output;
    EXPECT_EQ(One(replies, "entry-out").substr(0, 9), "0o120000 ") << output;
    EXPECT_EQ(One(replies, "secret"), "0") << output;
    EXPECT_NE(One(replies, "inside"), "0") << output;
}

// A part that names a root as a drive starts the path again, after a missing part too: what it names is checked.
TEST_F(Sftp, RealpathAfterAMissingPartChecksTheRootAPartNames)
{
    MakeFolderAsUser("one");
    WriteAsUser("one/a.txt", "a");
    ConfigureRoots("sftp add one " + m_home + "/one\n"
                   "sftp allow one " + m_account->Name() + "\n"
                   "sftp perm one " + m_account->Name() + " allow all\n");
    StartServer();
    const Replies replies = Raw("realpath 2 no-such x/one:/a.txt");
    EXPECT_EQ(One(replies, "name"), "/one/a.txt") << m_lastOutput;
    EXPECT_EQ(One(replies, "type"), "1");
}

// Renaming from one root into another: each path is resolved beneath its own root, and the roots' rights decide.
TEST_F(Sftp, RenameBetweenTwoRootsFollowsTheirRights)
{
    MakeFolderAsUser("one");
    MakeFolderAsUser("two");
    MakeFolderAsUser("three");
    WriteAsUser("one/a.txt", "a");
    WriteAsUser("one/b.txt", "b");
    WriteAsUser("one/c.txt", "c");
    ConfigureRoots("sftp add one " + m_home + "/one\n"
                   "sftp add two " + m_home + "/two\n"
                   "sftp add three " + m_home + "/three\n"
                   "sftp allow one " + m_account->Name() + "\n"
                   "sftp allow two " + m_account->Name() + "\n"
                   "sftp allow three " + m_account->Name() + "\n"
                   "sftp perm one " + m_account->Name() + " allow all\n"
                   "sftp perm two " + m_account->Name() + " allow all\n"
                   "sftp perm three " + m_account->Name() + " deny write create\n");
    StartServer();
    std::string out;
    EXPECT_EQ(OpenSshSftp("rename /one/a.txt /two/a.txt\n", out), 0) << out << m_server.Output();
    EXPECT_TRUE(fs::exists(fs::path(m_home) / "two" / "a.txt"));
    EXPECT_FALSE(fs::exists(fs::path(m_home) / "one" / "a.txt"));
    EXPECT_NE(OpenSshSftp("rename /one/b.txt /three/b.txt\n", out), 0) << out;
    EXPECT_TRUE(fs::exists(fs::path(m_home) / "one" / "b.txt"));
    EXPECT_FALSE(fs::exists(fs::path(m_home) / "three" / "b.txt"));

    // Copy-file and hard links likewise: into the root that allows them, not into the one that denies creating.
    const Replies replies = Raw("across-roots two three");
    EXPECT_EQ(One(replies, "copy-two"), "0") << m_lastOutput << m_server.Output();
    EXPECT_EQ(One(replies, "link-two"), "0") << m_lastOutput << m_server.Output();
    EXPECT_EQ(One(replies, "copy-three"), "3") << m_lastOutput;
    EXPECT_EQ(One(replies, "link-three"), "3") << m_lastOutput;
    std::ifstream copy(fs::path(m_home) / "two" / "copy.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "c");
    struct stat linked = {};
    EXPECT_EQ(stat((fs::path(m_home) / "two" / "hard.txt").c_str(), &linked), 0);
    EXPECT_EQ(linked.st_nlink, 2u);
    EXPECT_TRUE(fs::is_empty(fs::path(m_home) / "three"));
}

TEST_F(Sftp, WatchedListingsReportChangesAndAnswerWaitingRequestsAtClose)
{
    StartServer();
    const Replies replies = Raw("watch");
    EXPECT_EQ(One(replies, "changes"), "1 watched.txt") << m_lastOutput << m_server.Output();
    // The waiting request (70 + 1) is answered as aborted, the CLOSE (request 4) as done.
    EXPECT_EQ(One(replies, "answers"), "4:0,71:4") << m_lastOutput;
}
