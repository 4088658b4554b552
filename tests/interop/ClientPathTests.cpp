// What clients see of the server's files without virtual roots: this machine's own paths. OpenSSH's sftp and scp
// (in its SFTP and its legacy protocol), curl, lftp, AsyncSSH and git name absolute paths, the top is the root
// folder's listing, and home and REALPATH answers are Linux paths. Each client runs as the throwaway account, so
// that what it may read and write is what a user gets. Real accounts and PAM; skipped without root.
#include "RandomBytes.h"
#include "AccountFilesFixture.h"
// Its ReadWhole reads a file as it is.
#include "SmtpSink.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// Matches whole lines only: the newline put in front lets the first line match too, while a last
// line without a newline of its own does not. "etc" is found in "etc\ntmp\n" but not in "/etc\n".
bool HasLine(const std::string& output, const std::string& line)
{
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// Gives each test two folders that belong to the account: clients run in m_client, and m_shared is
// what they name on the server. The tests start the server themselves, after their files and
// settings are in place. The command helpers all go through AsAccount, which relies on SetUp
// having made m_client.
class ClientPaths : public AccountFilesInterop
{
protected:
    void SetUp() override
    {
        // A skip or a fatal failure in the base returns only from the base's own SetUp, so the
        // state is looked at afterwards, before anything here uses an account that may not exist.
        AccountFilesInterop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The client's own folder and key, and a folder of the account's outside its home that the clients name
        // by its absolute path.
        m_client = Folder() / "client";
        m_shared = Folder() / "shared";
        for (const fs::path& folder : {m_client, m_shared})
        {
            fs::create_directories(folder);
            // The test creates the folders as root, so without the change of owner the account's
            // clients and uploads could not write there.
            OwnByAccount(folder);
        }
        m_clientKey = AccountKeyIn(m_client);
        m_hostname = ReadWhole("/etc/hostname");
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // a client reads it.
        std::ofstream(m_client / "up.txt") << "uploaded\n";
    }

    // A command line run by the account's shell in the client's folder; its status and output.
    CommandResult AsAccount(const std::string& command) const
    {
        CommandResult result;
        // Two shells read this line. ShellQuote hands the whole inner text through the outer one
        // as a single argument, so wildcards, quotes and redirections in the command are the
        // account's shell's to interpret. The "&&" keeps the command from running elsewhere when
        // the cd fails, and the outer 2>&1 also catches what runuser itself reports.
        result.status = RunShell("runuser -u " + Account().Name() + " -- sh -c " +
                                     ShellQuote("cd " + m_client.string() + " && " + command) + " 2>&1",
                                 result.output);
        return result;
    }

    // Cuts ssh off from the machine's configuration and known hosts. BatchMode forbids prompts, so
    // a refused key is an error instead of a hang at a password question, and IdentitiesOnly keeps
    // an agent's keys out. LogLevel=ERROR drops the notice about a newly added host key, which
    // would spoil the tests that compare the output exactly.
    std::string ClientSshOptions() const
    {
        return "-F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o BatchMode=yes "
               "-o IdentitiesOnly=yes -o LogLevel=ERROR -i " +
               m_clientKey;
    }

    std::string Remote(const std::string& path) const { return Account().Name() + "@127.0.0.1:" + path; }

    // OpenSSH's scp with the options (none: its SFTP protocol; "-O": the legacy one).
    CommandResult Scp(const std::string& options, const std::string& arguments) const
    {
        // scp and sftp take the port as -P; ssh itself takes it as -p.
        return AsAccount("scp " + options + " " + ClientSshOptions() + " -P " + std::to_string(Port()) + " " +
                         arguments);
    }

    // Runs the commands in one session, one command a line. The batch file is overwritten by each
    // call and is found by its bare name because AsAccount changes to m_client first. sftp stops
    // at the first command that fails and then ends with a status other than 0.
    CommandResult SftpBatch(const std::string& commands) const
    {
        std::ofstream(m_client / "batch") << commands;
        return AsAccount("sftp " + ClientSshOptions() + " -P " + std::to_string(Port()) + " -b batch " +
                         Account().Name() + "@127.0.0.1");
    }

    struct stat Stat(const fs::path& path) const
    {
        // Zeroed, so a file that does not exist reads as size 0 and owner 0; a test may therefore
        // poll a path before it is there.
        struct stat info = {};
        stat(path.c_str(), &info);
        return info;
    }

    fs::path m_client;
    fs::path m_shared;
    std::string m_clientKey;
    // What /etc/hostname held during SetUp, the expected content of the downloads of it.
    std::string m_hostname;
};
}

// One session carries the state from command to command: the first pwd shows where a logon starts,
// the pwd after "cd /.." that the top has no parent, and the last listing has to show the file put
// just before. In a batch sftp echoes its commands behind a prompt, so names also occur inside
// those echoes; matching whole lines tells a listing's entry from them.
TEST_F(ClientPaths, OpenSshSftpSeesTheMachinesOwnPaths)
{
    StartServer();
    const std::string shared = m_shared.string();
    const CommandResult run = SftpBatch("pwd\n"
                                        "cd /\n"
                                        "pwd\n"
                                        "ls -1\n"
                                        "get /etc/hostname hostname.txt\n"
                                        "put up.txt " + shared + "/sftp.txt\n"
                                        "cd /..\n"
                                        "pwd\n"
                                        "cd " + shared + "\n"
                                        "ls -1\n");
    // sftp -b ends with 0 only when every command worked.
    ASSERT_EQ(run.status, 0) << run.output << Log();
    EXPECT_TRUE(HasLine(run.output, "Remote working directory: " + m_home)) << run.output;
    EXPECT_TRUE(HasLine(run.output, "Remote working directory: /")) << run.output;
    // The top is the root folder's listing: no level of drives.
    for (const char* entry : {"etc", "tmp", "home"})
        EXPECT_TRUE(HasLine(run.output, entry)) << entry << "\n" << run.output;
    // A drive level would show as an entry of one letter, on a line of its own.
    for (const char* drive : {"C", "Z"})
        EXPECT_FALSE(HasLine(run.output, drive)) << drive << "\n" << run.output;
    EXPECT_EQ(ReadWhole(m_client / "hostname.txt"), m_hostname);
    EXPECT_EQ(ReadWhole(m_shared / "sftp.txt"), "uploaded\n");
    // The owner shows that the upload was written as the account and not as the server's own user.
    EXPECT_EQ(Stat(m_shared / "sftp.txt").st_uid, Account().Uid());
    EXPECT_TRUE(HasLine(run.output, "sftp.txt")) << run.output;

    // A remote file named on the command line is fetched.
    const CommandResult fetched = AsAccount("sftp " + ClientSshOptions() + " -P " + std::to_string(Port()) + " " +
                                            Remote("/etc/hostname") + " fetched.txt");
    ASSERT_EQ(fetched.status, 0) << fetched.output << Log();
    EXPECT_EQ(ReadWhole(m_client / "fetched.txt"), m_hostname);
}

// Names a client may send: ".." that would climb above "/", a trailing "/" on a file, a backslash (a separator for
// clients of version 3), and a missing folder; nothing is written where the client did not name it.
TEST_F(ClientPaths, OpenSshSftpNamesThatClimbEndInASlashOrHoldABackslash)
{
    // The folder has to exist beforehand: the backslash case then has a real "sub" to land in,
    // while "missing" stays absent on purpose.
    fs::create_directories(m_shared / "sub");
    OwnByAccount(m_shared / "sub");
    StartServer();
    const std::string shared = m_shared.string();
    struct Case
    {
        std::string command;
        // Whether sftp is to end with status 0.
        bool works;
    };
    // The four backslashes of the literal are two in the batch file, and sftp's own unescaping
    // sends one, so the server is asked for "sub\in.txt". The climbing names resolve to
    // /etc/hostname, since ".." at the root stays at the root.
    const std::vector<Case> cases = {
        {"get /../../etc/hostname climbed.txt", true},
        {"get /etc/hostname/ slashed.txt", false},
        {"put up.txt " + shared + "/sub\\\\in.txt", true},
        {"put up.txt " + shared + "/missing/x.txt", false},
        {"get /etc/../../../etc/./hostname dotted.txt", true},
    };
    for (const Case& c : cases)
    {
        // Each case gets a session of its own, because a failing command would end the batch and
        // keep the later cases from running.
        const CommandResult run = SftpBatch(c.command + "\n");
        EXPECT_EQ(run.status == 0, c.works) << c.command << "\n" << run.output << Log();
    }
    EXPECT_EQ(ReadWhole(m_client / "climbed.txt"), m_hostname);
    EXPECT_EQ(ReadWhole(m_client / "dotted.txt"), m_hostname);
    // A refused download must not leave an empty local file behind either.
    EXPECT_FALSE(fs::exists(m_client / "slashed.txt"));
    EXPECT_EQ(ReadWhole(m_shared / "sub" / "in.txt"), "uploaded\n");
    EXPECT_FALSE(fs::exists(m_shared / "missing"));
    // On Linux a backslash is an ordinary character in a file name, so a server that did not split
    // there would have made this file in the shared folder.
    EXPECT_FALSE(fs::exists(m_shared / "sub\\in.txt"));
}

// Makes the same round trip once for each protocol: a file up, a file down, a tree up, a wildcard
// down and the tree back. The tag is part of the target names, so the second round cannot pass on
// files left by the first.
TEST_F(ClientPaths, ScpCopiesToAndFromAbsolutePathsInBothProtocols)
{
    for (const char* name : {"tree/top.txt", "tree/inner/deep.bin", "tree/inner/last.txt"})
    {
        fs::create_directories((m_client / name).parent_path());
        // The name written behind the random bytes keeps the contents apart. Both inner names have
        // 19 characters and so ask for the same 1019 bytes; without the name the two files could
        // be swapped unnoticed.
        std::ofstream(m_client / name, std::ios::binary) << RandomBytes(1000 + std::string(name).size(), 7) << name;
    }
    StartServer();
    const std::string shared = m_shared.string();
    for (const std::string mode : {"", "-O"})
    {
        const std::string tag = mode.empty() ? "sftp" : "legacy";
        SCOPED_TRACE(tag);
        const CommandResult up = Scp(mode, "up.txt " + Remote(shared + "/" + tag + ".txt"));
        EXPECT_EQ(up.status, 0) << up.output << Log();
        EXPECT_EQ(ReadWhole(m_shared / (tag + ".txt")), "uploaded\n");
        EXPECT_EQ(Stat(m_shared / (tag + ".txt")).st_uid, Account().Uid());

        const CommandResult down = Scp(mode, Remote("/etc/hostname") + " hostname-" + tag);
        EXPECT_EQ(down.status, 0) << down.output << Log();
        EXPECT_EQ(ReadWhole(m_client / ("hostname-" + tag)), m_hostname);

        // The target does not exist yet, so scp makes it the copy of "tree" itself; were it there
        // already, the copy would go into a "tree" folder below it and the diff would fail.
        const std::string remoteTree = shared + "/tree-" + tag;
        const CommandResult tree = Scp(mode, "-r tree " + Remote(remoteTree));
        EXPECT_EQ(tree.status, 0) << tree.output << Log();
        std::string diff;
        // The server runs on this machine, so the uploaded tree can be compared directly on disk;
        // diff ends with 0 only when names and contents agree.
        EXPECT_EQ(RunShell("diff -r " + (m_client / "tree").string() + " " + remoteTree + " 2>&1", diff), 0) << diff;

        const std::string back = "back-" + tag;
        // Quoted so that the account's shell leaves the "*" alone and the remote side expands it.
        // Only top.txt matches: last.txt lies a folder deeper.
        const CommandResult wildcard = Scp(mode, ShellQuote(Remote(remoteTree + "/*.txt")) + " .");
        EXPECT_EQ(wildcard.status, 0) << wildcard.output << Log();
        EXPECT_EQ(ReadWhole(m_client / "top.txt"), ReadWhole(m_client / "tree" / "top.txt"));
        // Removed so that the next round has to fetch it anew.
        fs::remove(m_client / "top.txt");

        const CommandResult whole = Scp(mode, "-r " + Remote(remoteTree) + " " + back);
        EXPECT_EQ(whole.status, 0) << whole.output << Log();
        EXPECT_EQ(RunShell("diff -r " + (m_client / "tree").string() + " " + (m_client / back).string() + " 2>&1",
                           diff),
                  0)
            << diff;
    }
}

// The names of the sftp case above through scp, in both protocols; its command line too takes a backslash for a
// separator.
TEST_F(ClientPaths, ScpNamesThatClimbEndInASlashOrHoldABackslash)
{
    fs::create_directories(m_shared / "sub");
    OwnByAccount(m_shared / "sub");
    StartServer();
    const std::string shared = m_shared.string();
    for (const std::string mode : {"", "-O"})
    {
        const std::string tag = mode.empty() ? "sftp" : "legacy";
        SCOPED_TRACE(tag);
        // scp shows no progress without a terminal and ssh is held to errors, so empty output
        // means that nothing went wrong.
        EXPECT_EQ(Scp(mode, Remote("/../../etc/hostname") + " climbed-" + tag).output, "");
        EXPECT_EQ(ReadWhole(m_client / ("climbed-" + tag)), m_hostname);
        const CommandResult slashed = Scp(mode, Remote("/etc/hostname/") + " slashed-" + tag);
        // The slash asks for a folder, and hostname is a file: the copy has to fail and leave
        // nothing under the local name.
        EXPECT_NE(slashed.status, 0);
        EXPECT_FALSE(fs::exists(m_client / ("slashed-" + tag))) << slashed.output;
        // One backslash reaches scp, as ShellQuote guards it from the account's shell. For the tag
        // "legacy" the name ends in "sub\legacy.txt", and the file is expected as legacy.txt
        // inside "sub".
        const CommandResult backslash = Scp(mode, "up.txt " + ShellQuote(Remote(shared + "/sub\\" + tag + ".txt")));
        EXPECT_EQ(ReadWhole(m_shared / "sub" / (tag + ".txt")), "uploaded\n") << backslash.output;
        EXPECT_FALSE(fs::exists(m_shared / ("sub\\" + tag + ".txt")));
    }
}

// Two ways to log on: curl gives the password, lftp goes through ssh with the account's key. In
// curl's URLs the path after the port is absolute, so the shared folder's path is appended as it
// is.
TEST_F(ClientPaths, CurlAndLftpNameAbsolutePaths)
{
    StartServer();
    const std::string shared = m_shared.string();
    const std::string url = "sftp://127.0.0.1:" + std::to_string(Port());
    const std::string curl = "curl -s -S -k -u " + Account().Name() + ":" + Account().Password() + " ";
    const CommandResult down = AsAccount(curl + url + "/etc/hostname -o curl-hostname");
    EXPECT_EQ(down.status, 0) << down.output << Log();
    EXPECT_EQ(ReadWhole(m_client / "curl-hostname"), m_hostname);
    const CommandResult up = AsAccount(curl + "-T up.txt " + url + shared + "/curl.txt");
    EXPECT_EQ(up.status, 0) << up.output << Log();
    EXPECT_EQ(ReadWhole(m_shared / "curl.txt"), "uploaded\n");
    // The listing of "/" is the root folder's.
    const CommandResult top = AsAccount(curl + "-l " + url + "/");
    EXPECT_EQ(top.status, 0) << top.output;
    EXPECT_TRUE(HasLine(top.output, "etc")) << top.output;

    // Runs lftp with the lowest and the highest version named here; the AsyncSSH test takes 4 to
    // 6.
    for (int version : {3, 6})
    {
        SCOPED_TRACE("version " + std::to_string(version));
        const std::string suffix = std::to_string(version);
        // Three levels of quoting: double quotes hold lftp's script for the shell, and single
        // quotes inside hold the ssh command as one setting. The comma after the user name gives
        // an empty password, so lftp does not ask for one and the key decides.
        const CommandResult lftp = AsAccount(
            "lftp -c \"set sftp:protocol-version " + suffix + "; set sftp:connect-program 'ssh -a -x " +
            ClientSshOptions() + "'; open -u " + Account().Name() + ", " + url + "; get /etc/hostname -o lftp-" +
            suffix + "; put up.txt -o " + shared + "/lftp-" + suffix + ".txt; cls -1 /; pwd\"");
        EXPECT_EQ(lftp.status, 0) << lftp.output << Log();
        EXPECT_EQ(ReadWhole(m_client / ("lftp-" + suffix)), m_hostname);
        EXPECT_EQ(ReadWhole(m_shared / ("lftp-" + suffix + ".txt")), "uploaded\n");
        // cls marks folders with a slash at the end; the entry is accepted with or without the
        // leading slash.
        EXPECT_TRUE(HasLine(lftp.output, "/etc/") || HasLine(lftp.output, "etc/")) << lftp.output;
    }
}

// One script opens a connection for each version and prints labelled lines such as "home-4: ...",
// which the loop below looks up by version. Its relative names, "up.txt" and "async-4", refer to
// m_client, where AsAccount starts it.
TEST_F(ClientPaths, AsyncSshAtVersionsFourToSixNamesAbsolutePaths)
{
    StartServer();
    const std::string script = (m_client / "absolute.py").string();
    std::ofstream(script) << "import asyncio, sys, asyncssh\n"
                             "async def run(port, user, password, shared):\n"
                             "    for version in (4, 5, 6):\n"
                             "        async with asyncssh.connect('127.0.0.1', port, username=user, password=password,\n"
                             "                                    known_hosts=None, client_keys=None) as connection:\n"
                             "            async with connection.start_sftp_client(sftp_version=version) as sftp:\n"
                             "                print('version-%d: %d' % (version, sftp.version))\n"
                             "                print('home-%d: %s' % (version, await sftp.realpath('.')))\n"
                             "                print('top-%d: %s' % (version, await sftp.realpath('/..')))\n"
                             "                # AsyncSSH misreads the attribute bits of a version 5 listing.\n"
                             "                if version != 5:\n"
                             "                    names = await sftp.listdir('/')\n"
                             "                    print('top-has-etc-%d: %d' % (version, int('etc' in names)))\n"
                             "                await sftp.get('/etc/hostname', 'async-%d' % version)\n"
                             "                await sftp.put('up.txt', '%s/async-%d.txt' % (shared, version))\n"
                             "asyncio.run(run(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]))\n";
    // -W ignore keeps Python's warnings out of the output, which holds the error stream as well.
    const CommandResult run = AsAccount("/usr/bin/python3 -W ignore " + script + " " + std::to_string(Port()) + " " +
                                        Account().Name() + " " + ShellQuote(Account().Password()) + " " +
                                        m_shared.string());
    EXPECT_EQ(run.status, 0) << run.output << Log();
    for (int version = 4; version <= 6; ++version)
    {
        const std::string v = std::to_string(version);
        // The version in use is printed, not just the one asked for, so a session that settled on
        // a lower one fails here.
        EXPECT_TRUE(HasLine(run.output, "version-" + v + ": " + v)) << run.output;
        EXPECT_TRUE(HasLine(run.output, "home-" + v + ": " + m_home)) << run.output;
        EXPECT_TRUE(HasLine(run.output, "top-" + v + ": /")) << run.output;
        if (version != 5)
        {
            EXPECT_TRUE(HasLine(run.output, "top-has-etc-" + v + ": 1")) << run.output;
        }
        EXPECT_EQ(ReadWhole(m_client / ("async-" + v)), m_hostname);
        EXPECT_EQ(ReadWhole(m_shared / ("async-" + v + ".txt")), "uploaded\n");
    }
}

// Over ssh git asks for its upload-pack program with the repository's path in single quotes, which
// takes a shell on the server's side to undo.
TEST_F(ClientPaths, GitClonesARepositoryInTheAccountsHomeThroughTheCommandShell)
{
    SetConfigDword("Launch Remote Exec Using Command Shell", 1);
    const std::string repository = m_home + "/project.git";
    std::string output;
    // The repository is made as the account, since git refuses to serve one that belongs to
    // somebody else. The name and address come on the command line because a commit fails without
    // an identity, and pushing HEAD to refs/heads/main gives the clone its branch whatever git's
    // default branch name is here.
    ASSERT_EQ(RunShell("runuser -u " + Account().Name() + " -- sh -c " +
                           ShellQuote("cd " + m_home + " && git init -q --bare project.git && git init -q work && cd work"
                                      " && echo hello > readme && git add readme && git -c user.name=t"
                                      " -c user.email=t@example.org commit -q -m first && git push -q " +
                                      repository + " HEAD:refs/heads/main") +
                           " 2>&1",
                       output),
              0)
        << output;
    StartServer();
    // The repository's path starts with "/", so it follows the port directly in the URL.
    const CommandResult clone =
        AsAccount("GIT_SSH_COMMAND=" + ShellQuote("ssh " + ClientSshOptions()) + " git clone -q -b main ssh://" +
                  Account().Name() + "@127.0.0.1:" + std::to_string(Port()) + repository + " cloned");
    ASSERT_EQ(clone.status, 0) << clone.output << Log();
    EXPECT_EQ(ReadWhole(m_client / "cloned" / "readme"), "hello\n");
}

// A command starts in the account's home and finds no drive form in its environment.
TEST_F(ClientPaths, ACommandSeesLinuxPathsInItsEnvironment)
{
    StartServer();
    const std::string ssh = "ssh " + ClientSshOptions() + " -p " + std::to_string(Port()) + " " + Account().Name() +
                            "@127.0.0.1 ";
    // Input from /dev/null keeps ssh from reading, or waiting for, the test's own input.
    const CommandResult where = AsAccount(ssh + "pwd < /dev/null");
    ASSERT_EQ(where.status, 0) << where.output << Log();
    EXPECT_EQ(where.output, m_home + "\n");
    const CommandResult run = AsAccount(ssh + "env < /dev/null");
    ASSERT_EQ(run.status, 0) << run.output << Log();
    EXPECT_TRUE(HasLine(run.output, "HOME=" + m_home)) << run.output;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);)
    {
        const size_t colon = line.find(":\\");
        // Looks at the first ":\" of a line and fails when a letter stands before it: in
        // "TEMP=C:\x" the colon is at 6 and "C" at 5. The test for 0 comes first because there is
        // no character before the start of the line. The cast is needed since isalpha is undefined
        // for negative values.
        EXPECT_TRUE(colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(line[colon - 1])))
            << line;
    }
}

// A client that drops its connection in the middle of an upload leaves the bytes that arrived in the file it
// named, and nothing else beside it; the server serves the next client.
TEST_F(ClientPaths, AClientDroppedMidTransferLeavesThePartialFileAndNothingElse)
{
    // A folder of its own, so that the listing at the end shows only what this upload left.
    fs::create_directories(m_shared / "drop");
    OwnByAccount(m_shared / "drop");
    StartServer();
    const std::string script = (m_client / "drop.py").string();
    // Writes 16 blocks of 65536 bytes, then stat waits for an answer from the server before
    // "written" is printed. os._exit ends the process without closing the file or the session, so
    // the server sees only the connection go. It also discards buffered output, hence the flush.
    std::ofstream(script) << "import os, sys, paramiko\n"
                             "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                             "t.connect(username=sys.argv[2], password=sys.argv[3])\n"
                             "s = paramiko.SFTPClient.from_transport(t)\n"
                             "f = s.open(sys.argv[4], 'wb')\n"
                             "for i in range(16):\n"
                             "    f.write(b'x' * 65536)\n"
                             "s.stat(sys.argv[4])\n"
                             "print('written', flush=True)\n"
                             "os._exit(0)\n";
    const std::string target = (m_shared / "drop" / "partial.bin").string();
    const CommandResult run = AsAccount("/usr/bin/python3 -W ignore " + script + " " + std::to_string(Port()) + " " +
                                        Account().Name() + " " + ShellQuote(Account().Password()) + " " + target);
    ASSERT_TRUE(HasLine(run.output, "written")) << run.output;
    // The server closes the file when it notices the connection is gone.
    ASSERT_TRUE(m_server.WaitForOutput("partial.bin")) << Log();
    // The client is already gone while the server may still be finishing, so the size is polled;
    // the full upload is 1048576 bytes.
    ASSERT_TRUE(WaitUntil([&] { return Stat(target).st_size == 16 * 65536; })) << Stat(target).st_size << Log();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_shared / "drop"))
        names.push_back(entry.path().filename().string());
    // Comparing the whole list catches a temporary or renamed file as well as a missing one.
    EXPECT_EQ(names, std::vector<std::string> {"partial.bin"});
    EXPECT_EQ(Stat(target).st_uid, Account().Uid());
    // A fresh connection reads the partial file back, which shows both that the server still
    // serves and that the file is no longer held against readers.
    const CommandResult next = SftpBatch("get " + target + " again.bin\n");
    EXPECT_EQ(next.status, 0) << next.output << Log();
    EXPECT_EQ(fs::file_size(m_client / "again.bin"), 16u * 65536u);
}
