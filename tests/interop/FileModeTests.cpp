// Files moved by OpenSSH's sftp and scp run as the throwaway account itself, so that what lands on either side is
// what a user gets: the modes, owners and groups that listings and stats carry, the modes of downloaded files and
// trees, chmod through SFTP, and the status the clients and the built-in subsystems end with. Real accounts and
// PAM; skipped without root.
#include "AccountFilesFixture.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <grp.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

class FileModes : public AccountFilesInterop
{
protected:
    void SetUp() override
    {
        AccountFilesInterop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_local = Folder() / "local";
        fs::create_directories(m_local);
        OwnByAccount(m_local);
        m_accountKey = AccountKeyIn(m_local);
    }

    // A file (or, without content, a folder) of the account's home, the account's own, with the mode.
    void InHome(const std::string& name, unsigned mode, const char* content = nullptr) const
    {
        const fs::path path = fs::path(m_home) / name;
        if (content == nullptr)
            fs::create_directories(path);
        else
            std::ofstream(path, std::ios::binary) << content;
        OwnByAccount(path);
        chmod(path.c_str(), mode);
    }

    // The command run in the local folder as the account, its home there too.
    CommandResult AsAccount(const std::string& command) const
    {
        CommandResult result;
        result.status = RunShell("cd " + m_local.string() + " && setpriv --reuid=" + std::to_string(Account().Uid()) +
                                     " --regid=" + std::to_string(Account().Gid()) + " --init-groups env HOME=" +
                                     m_local.string() + " sh -c " + ShellQuote(command) + " 2>&1",
                                 result.output);
        return result;
    }

    std::string ClientOptions() const
    {
        return "-F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o BatchMode=yes "
               "-o IdentitiesOnly=yes -o LogLevel=ERROR -i " +
               m_accountKey;
    }

    // OpenSSH's sftp running the batch of commands (a failed command ends the batch with a non-zero status).
    CommandResult Sftp(const std::string& commands) const
    {
        const fs::path batch = m_local / "batch";
        std::ofstream(batch) << commands;
        OwnByAccount(batch);
        return AsAccount("sftp " + ClientOptions() + " -P " + std::to_string(Port()) + " -b batch " +
                         Account().Name() + "@127.0.0.1");
    }

    // OpenSSH's scp, in its default (SFTP) protocol unless the arguments say -O.
    CommandResult Scp(const std::string& arguments) const
    {
        return AsAccount("scp " + ClientOptions() + " -P " + std::to_string(Port()) + " " + arguments);
    }

    std::string Remote(const std::string& path) const { return Account().Name() + "@127.0.0.1:" + path; }

    static unsigned Mode(const fs::path& path)
    {
        struct stat info = {};
        return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0xFFFF;
    }

    static uid_t Owner(const fs::path& path)
    {
        struct stat info = {};
        return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
    }

    // The line of a listing that ends with the name.
    static std::string LineOf(const std::string& listing, const std::string& name)
    {
        std::istringstream lines(listing);
        std::string line;
        while (std::getline(lines, line))
            if (line.size() > name.size() && line.compare(line.size() - name.size() - 1, std::string::npos,
                                                          " " + name) == 0)
                return line;
        return "(no line for " + name + ")";
    }

    // The fields of a /proc status file, each as its words.
    static std::map<std::string, std::vector<std::string>> StatusFields(const fs::path& status)
    {
        std::map<std::string, std::vector<std::string>> values;
        std::ifstream file(status);
        std::string line;
        while (std::getline(file, line))
        {
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::istringstream words(line.substr(colon + 1));
            std::vector<std::string>& list = values[line.substr(0, colon)];
            for (std::string word; words >> word;)
                list.push_back(word);
        }
        return values;
    }

    fs::path ServerProcess() { return "/proc/" + std::to_string(m_server.Pid()); }

    // The running server's file creation mask.
    unsigned ServerUmask()
    {
        const auto umask = StatusFields(ServerProcess() / "status")["Umask"];
        if (umask.size() == 1)
            return static_cast<unsigned>(std::stoul(umask[0], nullptr, 8));
        ADD_FAILURE() << "the server's status shows no umask";
        return 022;
    }

    // A local folder of the account's, with the mode.
    void LocalFolder(const std::string& name, unsigned mode) const
    {
        const fs::path path = m_local / name;
        fs::create_directories(path);
        OwnByAccount(path);
        chmod(path.c_str(), mode);
    }

    // The server's threads whose file-system identity (ids and groups) is not the process's own, one line each;
    // empty when every thread is the service again.
    std::string ThreadsNotTheService()
    {
        const fs::path process = ServerProcess();
        auto own = StatusFields(process / "status");
        if (own["Uid"].size() != 4 || own["Gid"].size() != 4)
            return "no status for the server";
        std::string found;
        std::error_code ignored;
        for (const auto& task : fs::directory_iterator(process / "task", ignored))
        {
            auto thread = StatusFields(task.path() / "status");
            // A thread that ended between the listing and the read has nothing to say.
            if (thread["Uid"].size() != 4 || thread["Gid"].size() != 4)
                continue;
            if (thread["Uid"][3] != own["Uid"][1] || thread["Gid"][3] != own["Gid"][1] ||
                thread["Groups"] != own["Groups"])
                found += task.path().filename().string() + ": fs uid " + thread["Uid"][3] + ", fs gid " +
                         thread["Gid"][3] + ", " + std::to_string(thread["Groups"].size()) + " groups\n";
        }
        return found;
    }

    std::string GroupName() const
    {
        const struct group* entry = getgrgid(Account().Gid());
        return entry != nullptr ? entry->gr_name : "(none)";
    }

    fs::path m_local;
    std::string m_accountKey;
};
}

TEST_F(FileModes, ListingsStatsAndDownloadsCarryEachFilesOwnMode)
{
    StartServer();
    InHome("private.txt", 0600, "secret\n");
    InHome("run.sh", 0755, "#!/bin/sh\n");
    InHome("tree", 0750);
    InHome("tree/inner.txt", 0640, "inner\n");
    InHome("tree/own.txt", 0600, "own\n");

    // The long names show the permission letters, the owner and the group as ls -l does.
    const CommandResult listed = Sftp("ls -l\nget private.txt\nget run.sh\n");
    ASSERT_EQ(listed.status, 0) << listed.output << Log();
    // The account's and its group's names are longer than their columns: one space apart.
    const std::string owners = " " + Account().Name() + " " + GroupName() + " ";
    for (const auto& [name, column] : {std::pair {"private.txt", "-rw------- "}, std::pair {"run.sh", "-rwxr-xr-x "},
                                       std::pair {"tree/", "drwxr-x--- "}})
    {
        const std::string line = LineOf(listed.output, name);
        EXPECT_EQ(line.substr(0, 11), column) << line;
        EXPECT_NE(line.find(owners), std::string::npos) << line << "\n" << owners;
    }
    EXPECT_EQ(Mode(m_local / "private.txt"), 0600u);
    EXPECT_EQ(Mode(m_local / "run.sh"), 0755u);

    // scp in its default protocol, and the legacy one with a whole tree: each file keeps its own mode.
    const CommandResult single = Scp(Remote("tree/own.txt") + " own.txt");
    ASSERT_EQ(single.status, 0) << single.output << Log();
    EXPECT_EQ(Mode(m_local / "own.txt"), 0600u);
    const CommandResult tree = Scp("-O -r -p " + Remote("tree") + " .");
    ASSERT_EQ(tree.status, 0) << tree.output << Log();
    EXPECT_EQ(Mode(m_local / "tree"), 0750u);
    EXPECT_EQ(Mode(m_local / "tree" / "inner.txt"), 0640u);
    EXPECT_EQ(Mode(m_local / "tree" / "own.txt"), 0600u);

    // STAT, LSTAT, FSTAT and READDIR of version 3 carry the type with the permission bits, and the ids.
    const CommandResult stats = Paramiko("sftp = client.open_sftp()\n"
                                         "print('stat', oct(sftp.stat('private.txt').st_mode))\n"
                                         "print('lstat', oct(sftp.lstat('tree').st_mode))\n"
                                         "with sftp.open('run.sh') as f:\n"
                                         "    s = f.stat()\n"
                                         "    print('fstat', oct(s.st_mode), s.st_uid, s.st_gid)\n"
                                         "for a in sorted(sftp.listdir_attr('tree'), key=lambda a: a.filename):\n"
                                         "    print('entry', a.filename, oct(a.st_mode), a.st_uid)\n");
    ASSERT_EQ(stats.status, 0) << stats.output << Log();
    const std::string uid = std::to_string(Account().Uid());
    for (const std::string& expected : std::vector<std::string> {
             "stat 0o100600\n", "lstat 0o40750\n",
             "fstat 0o100755 " + uid + " " + std::to_string(Account().Gid()) + "\n",
             "entry inner.txt 0o100640 " + uid + "\n", "entry own.txt 0o100600 " + uid + "\n"})
        EXPECT_NE(stats.output.find(expected), std::string::npos) << expected << stats.output;
}

TEST_F(FileModes, ChmodChangesTheModeWhereTheAccountMayAndFailsWhereItMayNot)
{
    StartServer();
    InHome("shared.txt", 0644, "shared\n");
    const fs::path roots = fs::path(m_home) / "roots.txt";
    std::ofstream(roots) << "root's\n";
    chmod(roots.c_str(), 0644);

    const CommandResult changed = Sftp("chmod 600 shared.txt\n");
    ASSERT_EQ(changed.status, 0) << changed.output << Log();
    EXPECT_EQ(Mode(fs::path(m_home) / "shared.txt"), 0600u);
    EXPECT_NE(Log().find("changed permissions on"), std::string::npos) << Log();

    const CommandResult refused = Sftp("chmod 600 roots.txt\n");
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_EQ(Mode(roots), 0644u);
}

TEST_F(FileModes, ClientsAndSubsystemsEndWithTheTransfersStatus)
{
    StartServer();
    InHome("data.txt", 0644, "data\n");
    std::ofstream(m_local / "up.txt") << "up\n";
    OwnByAccount(m_local / "up.txt");

    EXPECT_EQ(Scp(Remote("data.txt") + " down.txt").status, 0) << Log();
    EXPECT_EQ(Scp("up.txt " + Remote("up.txt")).status, 0) << Log();
    EXPECT_NE(Scp(Remote("missing.txt") + " missing.txt").status, 0);
    EXPECT_EQ(Sftp("get data.txt again.txt\nput up.txt again-up.txt\n").status, 0) << Log();
    EXPECT_NE(Sftp("get missing.txt\n").status, 0);

    // The subsystems' own "exit-status": 0 when the client ends them with EOF, 1 when they end on an error.
    const CommandResult statuses =
        Paramiko("import struct\n"
                 "def end(name, first):\n"
                 "    chan = client.get_transport().open_session()\n"
                 "    chan.invoke_subsystem(name)\n"
                 "    if first is not None:\n"
                 "        chan.sendall(struct.pack('>I', len(first)) + first)\n"
                 "    chan.recv(4)\n"
                 "    chan.shutdown_write()\n"
                 "    print(name, repr(first), chan.recv_exit_status())\n"
                 "end('sftp', b'\\x01' + struct.pack('>I', 3))\n"
                 "end('sftp', b'\\x11' + struct.pack('>I', 1))\n"
                 "end('publickey', None)\n"
                 "end('registry@dravik.felmora.com', b'\\x03' + struct.pack('>I', 1))\n");
    ASSERT_EQ(statuses.status, 0) << statuses.output << Log();
    EXPECT_NE(statuses.output.find("sftp b'\\x01\\x00\\x00\\x00\\x03' 0\n"), std::string::npos) << statuses.output;
    EXPECT_NE(statuses.output.find("sftp b'\\x11\\x00\\x00\\x00\\x01' 1\n"), std::string::npos) << statuses.output;
    EXPECT_NE(statuses.output.find("publickey None 0\n"), std::string::npos) << statuses.output;
    EXPECT_NE(statuses.output.find("registry@dravik.felmora.com b'\\x03\\x00\\x00\\x00\\x01' 1\n"), std::string::npos)
        << statuses.output;
}

TEST_F(FileModes, UploadsTakeTheClientsModeNarrowedByTheUmask)
{
    StartServer();
    for (const auto& [name, mode] : {std::pair {"private.txt", 0600u}, std::pair {"group.txt", 0640u},
                                     std::pair {"run.sh", 0775u}})
    {
        const fs::path path = m_local / name;
        std::ofstream(path) << name << "\n";
        OwnByAccount(path);
        chmod(path.c_str(), mode);
    }
    // A file the upload replaces keeps its own mode, as a local copy onto it would.
    InHome("existing.txt", 0600, "old\n");
    const unsigned umask = ServerUmask();

    const CommandResult sftp = Sftp("put private.txt sftp-private.txt\nput run.sh sftp-run.sh\n"
                                    "put group.txt existing.txt\n");
    ASSERT_EQ(sftp.status, 0) << sftp.output << Log();
    InHome("scp", 0755);
    InHome("legacy", 0755);
    for (const std::string& arguments : {"private.txt group.txt run.sh " + Remote("scp/"),
                                         "-O private.txt group.txt run.sh " + Remote("legacy/"),
                                         "-O -p run.sh " + Remote("legacy-p.sh")})
    {
        const CommandResult scp = Scp(arguments);
        ASSERT_EQ(scp.status, 0) << arguments << "\n" << scp.output << Log();
    }
    const fs::path home = m_home;
    const struct
    {
        const char* name;
        unsigned mode;
    } expected[] = {
        {"sftp-private.txt", 0600u & ~umask}, {"sftp-run.sh", 0775u & ~umask},  {"existing.txt", 0600u},
        {"scp/private.txt", 0600u & ~umask},  {"scp/group.txt", 0640u & ~umask}, {"scp/run.sh", 0775u & ~umask},
        {"legacy/private.txt", 0600u & ~umask}, {"legacy/group.txt", 0640u & ~umask},
        {"legacy/run.sh", 0775u & ~umask},
        // -p keeps the exact mode, as OpenSSH's own server does.
        {"legacy-p.sh", 0775u},
    };
    for (const auto& file : expected)
        EXPECT_EQ(Mode(home / file.name), file.mode) << file.name << " (umask " << std::oct << umask << ")";
}

TEST_F(FileModes, FoldersTakeTheClientsModeNarrowedByTheUmask)
{
    StartServer();
    const unsigned umask = ServerUmask();
    // A tree whose folders give others more than the umask lets through, and one its owner may not write into.
    LocalFolder("tree", 0777);
    LocalFolder("tree/group", 0750);
    LocalFolder("tree/closed", 0700);
    const fs::path inner = m_local / "tree" / "closed" / "inner.txt";
    std::ofstream(inner) << "inner\n";
    OwnByAccount(inner);
    LocalFolder("readonly", 0555);
    LocalFolder("readonly/sub", 0755);
    for (const char* file : {"readonly/file.txt", "readonly/sub/deep.txt"})
    {
        std::ofstream(m_local / file) << file << "\n";
        OwnByAccount(m_local / file);
    }
    chmod((m_local / "readonly").c_str(), 0555);

    for (const std::string& arguments :
         {"-r tree " + Remote("sftp-tree"), "-O -r tree " + Remote("legacy-tree"),
          "-O -r readonly " + Remote("legacy-readonly"), "-O -r -p readonly " + Remote("legacy-exact"),
          "-O -r -p tree " + Remote("legacy-exact-tree")})
    {
        const CommandResult scp = Scp(arguments);
        ASSERT_EQ(scp.status, 0) << arguments << "\n" << scp.output << Log();
    }
    // SFTP's mkdir with the mode in its attributes (OpenSSH's sftp always asks for 0777).
    const CommandResult made = Paramiko("sftp = client.open_sftp()\n"
                                        "for name, mode in (('p750', 0o750), ('p777', 0o777), ('p500', 0o500)):\n"
                                        "    sftp.mkdir(name, mode)\n"
                                        "print('made')\n");
    ASSERT_NE(made.output.find("made"), std::string::npos) << made.output << Log();
    const CommandResult batch = Sftp("mkdir batch\n");
    ASSERT_EQ(batch.status, 0) << batch.output << Log();

    const fs::path home = m_home;
    const struct
    {
        const char* name;
        unsigned mode;
    } expected[] = {
        // OpenSSH's client gives the top folder its exact mode once it is filled, as chmod would.
        {"sftp-tree", 0777u},
        {"sftp-tree/group", 0750u & ~umask},
        {"sftp-tree/closed", 0700u},
        {"legacy-tree", 0777u & ~umask},
        {"legacy-tree/group", 0750u & ~umask},
        {"legacy-tree/closed", 0700u},
        // The read-only folder is filled first and narrowed at its end.
        {"legacy-readonly", 0555u & ~umask},
        {"legacy-readonly/sub", 0755u & ~umask},
        // -p keeps the exact mode, as for files.
        {"legacy-exact", 0555u},
        {"legacy-exact-tree", 0777u},
        {"legacy-exact-tree/group", 0750u},
        {"p750", 0750u & ~umask},
        {"p777", 0777u & ~umask},
        {"p500", 0500u},
        {"batch", 0777u & ~umask},
    };
    for (const auto& folder : expected)
        EXPECT_EQ(Mode(home / folder.name), folder.mode) << folder.name << " (umask " << std::oct << umask << ")";
    for (const char* file : {"sftp-tree/closed/inner.txt", "legacy-tree/closed/inner.txt", "legacy-readonly/file.txt",
                             "legacy-readonly/sub/deep.txt", "legacy-exact/sub/deep.txt"})
        EXPECT_TRUE(fs::is_regular_file(home / file)) << file;
    for (const char* folder : {"sftp-tree", "legacy-tree/group", "legacy-readonly", "p750"})
        EXPECT_EQ(Owner(home / folder), Account().Uid()) << folder;
}

// Files are read and written as the account by the thread that serves the request; each thread is the service
// again afterwards, while the session lasts and after it.
TEST_F(FileModes, EveryServerThreadIsTheServiceAgainAfterTheAccountsOperations)
{
    StartServer();
    InHome("data.txt", 0644, "data\n");
    InHome("tree", 0755);
    InHome("tree/inner.txt", 0600, "inner\n");
    const fs::path ready = Folder() / "operations-done";
    const fs::path release = Folder() / "may-close";
    std::future<CommandResult> session = std::async(std::launch::async, [&] {
        return Paramiko("import os, time\n"
                        "sftp = client.open_sftp()\n"
                        "with sftp.open('written.txt', 'w') as f:\n"
                        "    f.write(b'written\\n')\n"
                        "sftp.mkdir('made')\n"
                        "sftp.rename('written.txt', 'made/moved.txt')\n"
                        "print(sorted(sftp.listdir('made')), sftp.stat('tree/inner.txt').st_size)\n"
                        "sftp.open('tree/inner.txt').read()\n"
                        "try:\n"
                        "    sftp.open('/root/refused.txt', 'w')\n"
                        "except IOError:\n"
                        "    print('refused')\n"
                        "open('" + ready.string() + "', 'w').close()\n"
                        "while not os.path.exists('" + release.string() + "'):\n"
                        "    time.sleep(0.05)\n"
                        "sftp.remove('made/moved.txt')\n"
                        "sftp.rmdir('made')\n");
    });
    std::string threads;
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(ready) || session.wait_for(std::chrono::seconds(0)) ==
                                                                 std::future_status::ready; },
                          120000));
    EXPECT_TRUE(WaitUntil([&] { return (threads = ThreadsNotTheService()).empty(); })) << threads;
    std::ofstream(release).close();
    const CommandResult sftp = session.get();
    EXPECT_EQ(sftp.output, "['moved.txt'] 6\nrefused\n") << Log();

    // The account's OpenSSH clients, both scp protocols, and the session's end.
    EXPECT_EQ(Sftp("get data.txt\nput data.txt copy.txt\nls -l tree\nrm copy.txt\n").status, 0) << Log();
    EXPECT_EQ(Scp("-O -r " + Remote("tree") + " .").status, 0) << Log();
    EXPECT_EQ(Scp("data.txt " + Remote("again.txt")).status, 0) << Log();
    EXPECT_TRUE(WaitUntil([&] { return (threads = ThreadsNotTheService()).empty(); })) << threads;
}

TEST_F(FileModes, ANameWithATrailingSlashIsAFolderNeverAFile)
{
    StartServer();
    const fs::path local = m_local / "data.txt";
    std::ofstream(local) << "data\n";
    OwnByAccount(local);
    InHome("existing.txt", 0644, "old\n");

    // Uploads onto "name/" fail in every client and make nothing; a file's name with a slash is no file.
    EXPECT_NE(Sftp("put data.txt sftp.txt/\n").status, 0);
    EXPECT_NE(Scp("data.txt " + Remote("scp.txt/")).status, 0);
    EXPECT_NE(Scp("-O data.txt " + Remote("legacy.txt/")).status, 0);
    // The server says why it sends nothing for "file/".
    const CommandResult download = Scp("-O " + Remote("existing.txt/") + " back.txt");
    EXPECT_NE(download.status, 0);
    EXPECT_NE(download.output.find("existing.txt/': Not a directory"), std::string::npos) << download.output;
    for (const char* name : {"sftp.txt", "scp.txt", "legacy.txt"})
        EXPECT_FALSE(fs::exists(fs::path(m_home) / name)) << name;
    EXPECT_FALSE(fs::exists(m_local / "back.txt"));

    // A folder's name may end with one, as on any Linux system.
    const CommandResult folders = Sftp("mkdir made/\nput data.txt made/\nls made/\n");
    ASSERT_EQ(folders.status, 0) << folders.output << Log();
    EXPECT_TRUE(fs::is_regular_file(fs::path(m_home) / "made" / "data.txt")) << folders.output;
}
