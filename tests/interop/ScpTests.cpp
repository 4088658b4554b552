// The "scp" command of the real service program: OpenSSH's scp in its legacy protocol and PuTTY's pscp copying
// files and trees both ways, and a raw peer on paramiko sending hand-written records for the protocol's edge
// cases. Real accounts and PAM; skipped without root.
#include "RandomBytes.h"
#include "AccountFilesFixture.h"

#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

using Replies = std::map<std::string, std::string>;

std::string ReadWhole(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class Scp : public AccountFilesInterop
{
protected:
    void SetUp() override
    {
        AccountFilesInterop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_local = Folder() / "local";
        fs::create_directories(m_local);
    }

    // OpenSSH's scp in its legacy protocol as the account, with the test's key; its status and output.
    CommandResult OpenSshScp(const std::string& arguments) const
    {
        CommandResult result;
        result.status = RunShell("cd " + m_local.string() +
                                     " && scp -O -F /dev/null -o UserKnownHostsFile=/dev/null "
                                     "-o StrictHostKeyChecking=no -o BatchMode=yes -o IdentitiesOnly=yes -i " +
                                     m_key + " -P " + std::to_string(Port()) + " " + arguments + " 2>&1",
                                 result.output);
        return result;
    }

    std::string Remote(const std::string& path) const { return Account().Name() + "@127.0.0.1:" + path; }

    // The raw peer's scenario against the server; what it printed, by name.
    Replies Raw(const std::vector<std::string>& arguments)
    {
        std::string command = "timeout 120 /usr/bin/python3 -W ignore " DRAVIK_INTEROP_SOURCE "/ScpRawClient.py " +
                              std::to_string(Port()) + " " + Account().Name() + " " + m_key;
        for (const std::string& argument : arguments)
            command += " " + ShellQuote(argument);
        RunShell(command + " 2>&1", m_lastOutput);
        Replies replies;
        std::istringstream lines(m_lastOutput);
        std::string line;
        while (std::getline(lines, line))
        {
            const size_t colon = line.find(": ");
            if (colon != std::string::npos)
                replies[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return replies;
    }

    void WriteInHome(const std::string& name, const std::string& content)
    {
        const fs::path path = fs::path(m_home) / name;
        std::ofstream(path, std::ios::binary) << content;
        OwnByAccount(path);
    }

    void MakeFolderInHome(const std::string& name)
    {
        const fs::path path = fs::path(m_home) / name;
        fs::create_directories(path);
        OwnByAccount(path);
    }

    // Writes a local file and stamps it with a modification and access time of the past.
    void WriteLocal(const fs::path& path, const std::string& content, time_t stamp = 0)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        if (stamp != 0)
        {
            const std::string touch = "touch -m -d @" + std::to_string(stamp) + " " + ShellQuote(path.string()) +
                                      " && touch -a -d @" + std::to_string(stamp + 1000) + " " +
                                      ShellQuote(path.string());
            std::string output;
            RunShell(touch, output);
        }
    }

    static struct stat Stat(const fs::path& path)
    {
        struct stat info = {};
        stat(path.c_str(), &info);
        return info;
    }

    fs::path m_local;
    std::string m_lastOutput;
};
}

TEST_F(Scp, FilesGoUpAndComeBackByteForByteWithTheirTimes)
{
    StartServer();
    const std::map<std::string, std::string> files = {
        {"small.txt", "three lines\nof text\nhere\n"},
        {"empty.bin", ""},
        {"large.bin", RandomBytes(1536 * 1024 + 7, 1)},
        {"with blanks in it.txt", "blank names\n"},
    };
    std::string names;
    for (const auto& [name, content] : files)
    {
        WriteLocal(m_local / name, content, 1000000000);
        names += " " + ShellQuote(name);
    }
    // Several files into a folder (scp asks for -d), times kept (-p).
    CommandResult up = OpenSshScp("-p" + names + " " + Remote(""));
    ASSERT_EQ(up.status, 0) << up.output << Log();
    for (const auto& [name, content] : files)
    {
        const fs::path uploaded = fs::path(m_home) / name;
        const struct stat info = Stat(uploaded);
        EXPECT_EQ(info.st_uid, Account().Uid()) << name;
        EXPECT_EQ(info.st_mtime, 1000000000) << name;
        EXPECT_EQ(info.st_atime, 1000001000) << name;
        EXPECT_TRUE(ReadWhole(uploaded) == content) << name;
    }

    fs::create_directories(m_local / "back");
    for (const auto& [name, content] : files)
    {
        // A remote name with blanks is quoted for the server's command line, as for a remote shell; scp then
        // cannot hold the name it gets against the quoted one it asked for (-T).
        const bool blanks = name.find(' ') != std::string::npos;
        const std::string remote = blanks ? "-T " + ShellQuote(Remote("'" + name + "'")) : Remote(name);
        CommandResult down = OpenSshScp("-p " + remote + " back/");
        ASSERT_EQ(down.status, 0) << name << down.output << Log();
        const fs::path copy = m_local / "back" / name;
        EXPECT_TRUE(ReadWhole(copy) == content) << name;
        EXPECT_EQ(Stat(copy).st_mtime, 1000000000) << name;
    }
}

TEST_F(Scp, TreesCopyRecursivelyBothWays)
{
    StartServer();
    WriteLocal(m_local / "tree" / "top.txt", "top\n");
    WriteLocal(m_local / "tree" / "inner" / "deep.bin", RandomBytes(70000, 2));
    WriteLocal(m_local / "tree" / "inner" / "deeper" / "last.txt", "last\n");
    fs::create_directories(m_local / "tree" / "hollow");
    std::string output;

    CommandResult into = OpenSshScp("-r tree " + Remote(""));
    ASSERT_EQ(into.status, 0) << into.output << Log();
    EXPECT_EQ(RunShell("diff -r " + (m_local / "tree").string() + " " + m_home + "/tree", output), 0) << output;
    EXPECT_EQ(Stat(fs::path(m_home) / "tree" / "inner" / "deep.bin").st_uid, Account().Uid());

    // Onto a name that is no folder yet: the tree takes that name.
    CommandResult renamed = OpenSshScp("-r tree " + Remote("copy"));
    ASSERT_EQ(renamed.status, 0) << renamed.output << Log();
    EXPECT_EQ(RunShell("diff -r " + (m_local / "tree").string() + " " + m_home + "/copy", output), 0) << output;

    fs::create_directories(m_local / "back");
    CommandResult down = OpenSshScp("-r " + Remote("tree") + " back/");
    ASSERT_EQ(down.status, 0) << down.output << Log();
    EXPECT_EQ(RunShell("diff -r " + (m_local / "tree").string() + " " + (m_local / "back" / "tree").string(), output),
              0)
        << output;

    // Without -r a folder is skipped with a warning and scp fails.
    CommandResult flat = OpenSshScp(Remote("tree") + " back/flat");
    EXPECT_NE(flat.status, 0);
    EXPECT_NE(flat.output.find("-r not specified"), std::string::npos) << flat.output;
}

// No remote shell expands "~": the server takes "~" and "~/..." as the account's home, both ways and with -r.
TEST_F(Scp, TildeNamesTheHomeBothWays)
{
    StartServer();
    WriteLocal(m_local / "t-up.txt", "up\n");
    WriteLocal(m_local / "tree" / "inner" / "deep.txt", "deep\n");
    std::string output;

    CommandResult up = OpenSshScp("t-up.txt " + Remote("~/t-up.txt"));
    ASSERT_EQ(up.status, 0) << up.output << Log();
    EXPECT_EQ(ReadWhole(fs::path(m_home) / "t-up.txt"), "up\n");
    CommandResult tree = OpenSshScp("-r tree " + Remote("~"));
    ASSERT_EQ(tree.status, 0) << tree.output << Log();
    EXPECT_EQ(RunShell("diff -r " + (m_local / "tree").string() + " " + m_home + "/tree", output), 0) << output;

    fs::create_directories(m_local / "back");
    CommandResult down = OpenSshScp(Remote("~/t-up.txt") + " back/");
    ASSERT_EQ(down.status, 0) << down.output << Log();
    EXPECT_EQ(ReadWhole(m_local / "back" / "t-up.txt"), "up\n");
    CommandResult treeDown = OpenSshScp("-r " + Remote("~/tree") + " back/");
    ASSERT_EQ(treeDown.status, 0) << treeDown.output << Log();
    EXPECT_EQ(RunShell("diff -r " + (m_local / "tree").string() + " " + (m_local / "back" / "tree").string(), output),
              0)
        << output;
}

TEST_F(Scp, ServerSideWildcardsIgnoreCase)
{
    WriteInHome("one.txt", "1");
    WriteInHome("two.txt", "2");
    WriteInHome("three.log", "3");
    StartServer();
    fs::create_directories(m_local / "back");
    // scp would hold the names against its own, case-sensitive reading of the pattern (-T).
    CommandResult down = OpenSshScp("-T " + ShellQuote(Remote("*.TXT")) + " back/");
    ASSERT_EQ(down.status, 0) << down.output << Log();
    EXPECT_EQ(ReadWhole(m_local / "back" / "one.txt"), "1");
    EXPECT_EQ(ReadWhole(m_local / "back" / "two.txt"), "2");
    EXPECT_FALSE(fs::exists(m_local / "back" / "three.log"));

    CommandResult none = OpenSshScp(ShellQuote(Remote("*.none")) + " back/");
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.output.find("There was an error transmitting '*.none'"), std::string::npos) << none.output;

    // A client's pattern of many stars against a long name costs the server no more than a plain one: the answer
    // comes at once (matched one star after another, it would take the connection's lock for hours).
    WriteInHome(std::string(200, 'a'), "long");
    std::string stars;
    for (int i = 0; i < 24; ++i)
        stars += "*a";
    CommandResult many = OpenSshScp("-T " + ShellQuote(Remote(stars + "*b")) + " back/");
    EXPECT_NE(many.status, 0);
    EXPECT_NE(many.output.find("There was an error transmitting '" + stars + "*b'"), std::string::npos) << many.output;
    CommandResult matched = OpenSshScp("-T " + ShellQuote(Remote(stars + "*")) + " back/");
    ASSERT_EQ(matched.status, 0) << matched.output << Log();
    EXPECT_EQ(ReadWhole(m_local / "back" / std::string(200, 'a')), "long");
}

TEST_F(Scp, PuttyPscpCopiesBothWays)
{
    StartServer();
    // Several of the client's windows.
    const std::string content = RandomBytes((4 << 20) + 3, 3);
    WriteLocal(m_local / "putty.bin", content);
    const std::string key = PuttyKey();
    ASSERT_FALSE(key.empty());
    const std::string pscp = "timeout -k 5 120 pscp -scp -batch -P " + std::to_string(Port()) + " -i " + key +
                             " -hostkey " + HostKeyFingerprint() + " ";
    std::string output;
    ASSERT_EQ(RunShell(pscp + (m_local / "putty.bin").string() + " " + Remote("") + " 2>&1", output), 0)
        << output << Log();
    EXPECT_TRUE(ReadWhole(fs::path(m_home) / "putty.bin") == content);
    ASSERT_EQ(RunShell(pscp + Remote("putty.bin") + " " + (m_local / "again.bin").string() + " 2>&1", output), 0)
        << output;
    EXPECT_TRUE(ReadWhole(m_local / "again.bin") == content);

    // A tree both ways with its times (-r -p).
    fs::create_directories(m_local / "tree" / "sub");
    WriteLocal(m_local / "tree" / "sub" / "leaf.txt", "leaf\n", 1000000000);
    ASSERT_EQ(RunShell(pscp + "-r -p " + (m_local / "tree").string() + " " + Remote("") + " 2>&1", output), 0)
        << output << Log();
    const fs::path uploaded = fs::path(m_home) / "tree" / "sub" / "leaf.txt";
    EXPECT_EQ(ReadWhole(uploaded), "leaf\n");
    EXPECT_EQ(Stat(uploaded).st_mtime, 1000000000);
    EXPECT_EQ(Stat(uploaded).st_uid, Account().Uid());
    fs::create_directories(m_local / "down");
    ASSERT_EQ(RunShell(pscp + "-r -p " + Remote("tree") + " " + (m_local / "down").string() + " 2>&1", output), 0)
        << output << Log();
    const fs::path downloaded = m_local / "down" / "tree" / "sub" / "leaf.txt";
    EXPECT_EQ(ReadWhole(downloaded), "leaf\n");
    EXPECT_EQ(Stat(downloaded).st_mtime, 1000000000);
}

TEST_F(Scp, PathsOutsideTheRootsAreRefusedAndNothingIsWritten)
{
    const fs::path root = fs::path(m_home) / "root";
    MakeFolderInHome("root");
    WriteInHome("root/inside.txt", "inside");
    WriteInHome("outside.txt", "outside");
    const std::string file = (Folder() / "roots.txt").string();
    std::ofstream(file) << "sftp remove <Unrestricted>\n"
                        << "sftp add files " << root.string() << "\n"
                        << "sftp allow files " << Account().Name() << "\n"
                        << "sftp perm files " << Account().Name() << " allow all\n"
                        << "sftp togglehome files " << Account().Name() << "\n"
                        << "save\n";
    // The tool's defaults (the user database file, the host key) name the test's own program folder, not the
    // build tree's, which every test shares.
    SetConfigString("Main Directory", m_server.ProgramFolder(), "Install");
    std::string output;
    ASSERT_EQ(RunShell(std::string(DRAVIKCONFIG_PROGRAM) + " exec " + file + " 2>&1", output), 0) << output;
    StartServer();
    WriteLocal(m_local / "up.txt", "up");
    fs::create_directories(m_local / "back");

    CommandResult inside = OpenSshScp(Remote("inside.txt") + " back/");
    EXPECT_EQ(inside.status, 0) << inside.output << Log();
    EXPECT_EQ(ReadWhole(m_local / "back" / "inside.txt"), "inside");
    for (const char* path : {"../outside.txt", "/etc/passwd", "Z:/etc/passwd", "..\\outside.txt"})
    {
        CommandResult refused = OpenSshScp(ShellQuote(Remote(path)) + " back/");
        EXPECT_NE(refused.status, 0) << path;
        EXPECT_NE(refused.output.find("There was an error transmitting"), std::string::npos)
            << path << refused.output;
    }
    EXPECT_FALSE(fs::exists(m_local / "back" / "passwd"));
    EXPECT_FALSE(fs::exists(m_local / "back" / "outside.txt"));
    for (const char* path : {"../escaped.txt", "/tmp/escaped.txt", "..\\escaped.txt"})
    {
        CommandResult refused = OpenSshScp("up.txt " + ShellQuote(Remote(path)));
        EXPECT_NE(refused.status, 0) << path << refused.output;
    }
    EXPECT_FALSE(fs::exists(fs::path(m_home) / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
}

TEST_F(Scp, ProtocolEdgeCasesOfTheRawPeer)
{
    WriteInHome("a.txt", "abc");
    MakeFolderInHome("sub");
    StartServer();
    struct Case
    {
        std::vector<std::string> arguments;
        std::string received;  // a part of what the server sent
        std::string exit;
    };
    const std::vector<Case> cases = {
        // One file: header, bytes, the server's 0, then the exit status and the close.
        {{"scp -f a.txt", "b'\\0'", "b'\\0'", "b'\\0'"}, "b'C0644 3 a.txt\\nabc\\x00'", "0"},
        // A warning line split over two messages counts as the answer to the header.
        {{"scp -f a.txt", "b'\\0'", "b'\\x01client '", "b'trouble\\n'", "b'\\0'"}, "\\nabc\\x00", "4294967295"},
        {{"scp -f a.txt", "b'\\x03'"}, "Invalid status code '0x03' received", "4294967295"},
        // A slash after a name asks for a folder: a file of that name is refused, not sent under its own name.
        {{"scp -f a.txt/", "b'\\0'"}, "There was an error transmitting 'a.txt/': Not a directory\\n\"", "4294967295"},
        {{"scp -r -f sub/", "b'\\0'", "b'\\0'", "b'\\0'"}, " 0 sub\\nE\\n'", "0"},
        {{"scp -f /", "b'\\0'"}, "Skipping directory '/': -r not specified\\n\"", "4294967295"},
        {{"scp -t one two"}, "\\x02scp: ", "4294967295"},
        {{"scp -t one two"}, "The arguments to the scp command are invalid", "4294967295"},
        {{"scp -x -t ."}, "The arguments to the scp command are invalid", "4294967295"},
        {{"scp -f"}, "The arguments to the scp command are invalid", "4294967295"},
        {{"scp -d -t a.txt"}, "'a.txt': Not a directory", "4294967295"},
        // "E" at the top ends the transfer with success.
        {{"scp -t .", "b'E\\n'"}, "received: b'\\x00'", "0"},
        // After "--" a target may start with "-"; a target that is no folder is written whatever the record names.
        {{"scp -t -- -dash", "b'C0600 2 other\\n'", "b'hi'", "b'\\0'", "b'E\\n'"}, "received: b'\\x00\\x00\\x00'",
         "0"},
    };
    for (const Case& entry : cases)
    {
        Replies replies = Raw([&] {
            std::vector<std::string> arguments = {"exchange"};
            arguments.insert(arguments.end(), entry.arguments.begin(), entry.arguments.end());
            return arguments;
        }());
        EXPECT_NE(m_lastOutput.find(entry.received), std::string::npos) << entry.arguments[0] << "\n" << m_lastOutput;
        EXPECT_EQ(replies["exit"], entry.exit) << entry.arguments[0] << "\n" << m_lastOutput;
        EXPECT_EQ(replies["connection-kept"], "1") << m_lastOutput;
        EXPECT_EQ(replies.count("timed-out"), 0u) << m_lastOutput;
    }
    EXPECT_EQ(m_server.CountInOutput("Error reported from client during upload of 'a.txt': client trouble"), 1)
        << Log();
    EXPECT_EQ(ReadWhole(fs::path(m_home) / "-dash"), "hi");
    EXPECT_FALSE(fs::exists(fs::path(m_home) / "other"));
}

TEST_F(Scp, RecordsThatWouldLeaveTheTargetOrOverflowAreMalformed)
{
    MakeFolderInHome("target");
    StartServer();
    for (const char* record : {"C0644 1 ..", "C0644 1 .", "C0644 1 ../x", "C0644 1 sub/x", "C0644 1 a\\\\b",
                               "C0644 1 a\\x00b", "D0755 0 ..", "D0755 0 a/b", "C0644 99999999999999999999 big",
                               "C0644 1 ", "C0644 1", "Cxyz", "T1 2", "X"})
    {
        Replies replies = Raw({"exchange", "scp -r -t target", std::string("b'") + record + "\\n'"});
        EXPECT_NE(replies["received"].find("Malformed control string"), std::string::npos)
            << record << "\n" << m_lastOutput;
        EXPECT_EQ(replies["received"].substr(0, 15), "b'\\x00\\x02scp: ") << record;
        EXPECT_EQ(replies["exit"], "4294967295") << record;
        EXPECT_EQ(replies["connection-kept"], "1") << record << "\n" << m_lastOutput;
    }
    EXPECT_TRUE(fs::is_empty(fs::path(m_home) / "target"));
    EXPECT_FALSE(fs::exists(fs::path(m_home) / "x"));
    EXPECT_FALSE(fs::exists(fs::path(m_home) / "b"));
}

TEST_F(Scp, AUserWithoutTheScpRightIsRefused)
{
    SetConfigMultiString("Access Control", {"Everyone,allow,login shell exec sftp"});
    StartServer();
    Replies replies = Raw({"exchange", "scp -t ."});
    EXPECT_NE(replies["received"].find("\\x02scp: "), std::string::npos) << m_lastOutput;
    EXPECT_NE(replies["received"].find(": SCP access is denied"), std::string::npos) << m_lastOutput << Log();
    EXPECT_EQ(replies["exit"], "4294967295");
}

TEST_F(Scp, ALargeSparseFileIsAnnouncedWithItsWholeSize)
{
    const fs::path sparse = fs::path(m_home) / "sparse.bin";
    WriteInHome("sparse.bin", "");
    fs::resize_file(sparse, 5ull << 30);
    StartServer();
    Replies replies = Raw({"header", "scp -f sparse.bin"});
    EXPECT_EQ(replies["header"], "b'C0644 5368709120 sparse.bin\\n'") << m_lastOutput;
}

TEST_F(Scp, AFileThatShrinksWhileSentKeepsTheClientInStep)
{
    const std::string content = RandomBytes(8 << 20, 4);
    WriteInHome("shrinking.bin", content);
    StartServer();
    Replies replies = Raw({"shrink", m_home + "/shrinking.bin", "1000000"});
    EXPECT_EQ(replies["header"], "b'C0644 8388608 shrinking.bin\\n'") << m_lastOutput;
    EXPECT_EQ(replies["data-length"], "8388608") << m_lastOutput;
    EXPECT_EQ(replies["tail-zeros"], "True");
    EXPECT_EQ(replies["answer"].find("\\x01scp: "), 2u) << m_lastOutput;
    EXPECT_NE(replies["answer"].find("There was an error transmitting 'shrinking.bin'"), std::string::npos);
    EXPECT_EQ(replies["exit"], "4294967295");
}

TEST_F(Scp, AWriteThatFailsIsReportedAfterTheFilesBytes)
{
    // A full file system: the upload fails part-way, the client hears why after the bytes and goes on in step.
    MakeFolderInHome("small");
    const std::string small = m_home + "/small";
    std::string output;
    if (RunShell("mount -t tmpfs -o size=256k,mode=0777 dravik-scp-test " + small + " 2>&1", output) != 0)
        GTEST_SKIP() << "cannot mount a small file system: " << output;
    struct Unmount
    {
        std::string path;
        ~Unmount()
        {
            std::string ignored;
            RunShell("umount " + path, ignored);
        }
    } unmount{small};
    StartServer();
    WriteLocal(m_local / "big.bin", RandomBytes(1 << 20, 5));
    WriteLocal(m_local / "after.txt", "after");
    CommandResult up = OpenSshScp("big.bin after.txt " + Remote("small/"));
    EXPECT_NE(up.status, 0) << up.output;
    EXPECT_NE(up.output.find("There was an error transmitting 'small/big.bin'"), std::string::npos)
        << up.output << Log();
    // The second file was still offered: the stream stayed in step after the failed one.
    EXPECT_TRUE(m_server.WaitForOutput("small/after.txt")) << Log();
}

TEST_F(Scp, ADownloadThatWaitsForTheUserEnvironmentKeepsTheClientsFirstByte)
{
    // scp sends its first status byte at once; with the environment loading, it arrives before the transfer can
    // start and must still start it.
    SetConfigDword("Load User Environment", 1);
    WriteInHome("waited.txt", "waited for\n");
    StartServer();
    fs::create_directories(m_local / "back");
    CommandResult down = OpenSshScp(Remote("waited.txt") + " back/");
    ASSERT_EQ(down.status, 0) << down.output << Log();
    EXPECT_EQ(ReadWhole(m_local / "back" / "waited.txt"), "waited for\n");
}
