// What a long-running server must not leave behind: children that nobody reaps, processes of a logon that ended,
// files of pipes that are gone, and logs that other accounts can read.

#include "SessionFixture.h"

#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace
{
struct ProcessEntry
{
    pid_t pid;
    pid_t parent;
    char state;
    uid_t uid;
};

// Every process of the machine with its parent, state and real user.
std::vector<ProcessEntry> Processes()
{
    std::vector<ProcessEntry> entries;
    DIR* folder = opendir("/proc");
    if (folder == nullptr)
        return entries;
    while (const dirent* entry = readdir(folder))
    {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        ProcessEntry process {static_cast<pid_t>(std::stoi(name)), 0, '?', static_cast<uid_t>(-1)};
        fields >> process.state >> process.parent;
        std::ifstream status("/proc/" + name + "/status");
        for (std::string row; std::getline(status, row);)
            if (row.starts_with("Uid:"))
                process.uid = static_cast<uid_t>(std::stoul(row.substr(4)));
        entries.push_back(process);
    }
    closedir(folder);
    return entries;
}

int CountIf(const std::function<bool(const ProcessEntry&)>& test)
{
    int count = 0;
    for (const ProcessEntry& process : Processes())
        count += test(process) ? 1 : 0;
    return count;
}
}

class ServerLeftovers : public SessionInterop
{
protected:
    int Zombies() const
    {
        const pid_t server = m_server.Pid();
        return CountIf([server](const ProcessEntry& p) { return p.parent == server && p.state == 'Z'; });
    }
    // With the zombies among them unless only the running ones are asked for.
    int AccountProcesses(bool running = false) const
    {
        const uid_t uid = Account().Uid();
        return CountIf([uid, running](const ProcessEntry& p) { return p.uid == uid && !(running && p.state == 'Z'); });
    }
};

// Programs whose channel or connection goes while they run, and a terminal program that is killed, all end up
// reaped: none stays behind as a zombie child of the server.
TEST_F(ServerLeftovers, EveryProgramTheServerStartsIsReapedHoweverItEnds)
{
    StartServer();
    const std::string server = std::to_string(m_server.Pid());
    const CommandResult run = Paramiko(
        "import os, time\n"
        "def started(command, pty=False):\n"
        "    channel = client.get_transport().open_session()\n"
        "    if pty:\n"
        "        channel.get_pty()\n"
        "    channel.exec_command('/bin/sh -c \"echo started; exec ' + command + '\"')\n"
        "    seen = b''\n"
        "    while b'started' not in seen:\n"
        "        seen += channel.recv(100)\n"
        "    return channel\n"
        "def children():\n"
        "    found = []\n"
        "    for name in os.listdir('/proc'):\n"
        "        try:\n"
        "            line = open('/proc/' + name + '/stat').read()\n"
        "        except OSError:\n"
        "            continue\n"
        "        fields = line[line.rindex(')') + 2:].split()\n"
        "        if fields[1] == '" + server + "':\n"
        "            found.append(fields[0] + line[line.index('('):line.rindex(')') + 1])\n"
        "    return found\n"
        "def settles(count):\n"
        "    end = time.time() + 60\n"
        "    while time.time() < end:\n"
        "        now = children()\n"
        "        if len(now) == count and not any(p.startswith('Z') for p in now):\n"
        "            return True\n"
        "        time.sleep(0.01)\n"
        "    return children()\n"
        // A terminal program is killed when its channel closes, and a plain one ends at the end of its input.
        "terminal = started('sleep 600', pty=True)\n"
        "reader = started('cat')\n"
        "terminal.close()\n"
        "reader.shutdown_write()\n"
        "reader.recv_exit_status()\n"
        "reader.close()\n"
        "print('closed channels', settles(0), flush=True)\n"
        // Programs still running when the connection goes are ended with the logon.
        // The channels are kept: a channel the client drops is closed, which ends a program that watches its
        // output.
        "kept = [started('sleep 600') for i in range(5)]\n"
        "kept += [started('cat') for i in range(3)]\n"
        "kept.append(started('sleep 600', pty=True))\n"
        "print('running', settles(9), flush=True)\n"
        "os._exit(0)\n");
    EXPECT_EQ(run.output, "closed channels True\nrunning True\n") << Log();
    EXPECT_TRUE(WaitUntil([&] { return AccountProcesses() == 0; }, 60000)) << AccountProcesses();
    EXPECT_EQ(Zombies(), 0);
    EXPECT_TRUE(m_server.IsRunning());
}

namespace
{
std::set<std::string> FolderEntries(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}
}

// A pipe's socket and lock file go with the pipe; what a process that ended without closing its pipes left is
// cleared when the server starts.
TEST_F(ServerLeftovers, PipeFilesGoWithTheirPipes)
{
    const std::string pipes = TestSystemRoot() + "/pipe";
    std::filesystem::create_directories(pipes);
    for (const char* name : {"Dravik.1.7.0.3", "Dravik.1.7.0.3.lock", "Other.lock"})
        std::ofstream(pipes + "/" + name) << "";
    StartServer();
    const std::set<std::string> atStart = FolderEntries(pipes);
    for (const char* left : {"Dravik.1.7.0.3", "Dravik.1.7.0.3.lock", "Other.lock"})
        EXPECT_EQ(atStart.count(left), 0u) << left;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Ssh("echo hello").output, "hello\n");
    EXPECT_EQ(Paramiko("for i in range(3):\n"
                       "    _, out, _ = client.exec_command('cat /etc/hostname')\n"
                       "    out.read()\n"
                       "print(out.channel.recv_exit_status())\n")
                  .output,
              "0\n");
    // The session's pipes close after the client has seen the channel's end.
    EXPECT_TRUE(WaitUntil([&] { return FolderEntries(pipes) == atStart; }, 30000));
    EXPECT_EQ(m_server.Exit(), 0);
}

// The server's log can hold every user's name, address and file names: no other account reads it, not even
// through a session of its own.
TEST_F(ServerLeftovers, TheLogIsForTheServersAccountAlone)
{
    StartServer();
    EXPECT_EQ(Ssh("echo hello").output, "hello\n");
    const std::string folder = m_server.ProgramFolder() + "/Log";
    std::string log;
    for (const std::string& name : FolderEntries(folder))
        if (name.ends_with(".log"))
            log = folder + "/" + name;
    ASSERT_FALSE(log.empty());
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    const CommandResult read = Ssh("cat " + log);
    EXPECT_NE(read.status, 0);
    EXPECT_NE(read.output.find("Permission denied"), std::string::npos) << read.output;
    // The file is written behind the threads that log: the logon's lines arrive a moment after the logon.
    std::string own;
    EXPECT_TRUE(WaitUntil([&] {
        std::ifstream file(log);
        own.assign(std::istreambuf_iterator<char>(file), {});
        return own.find(Account().Name()) != std::string::npos;
    })) << own;
}

// The end of a logon ends what its programs left running, also a program that forked away into a session of its
// own (its parent gone, so no chain of parents leads back to the server).
TEST_F(ServerLeftovers, TheEndOfALogonEndsAProgramThatLeftItsSession)
{
    StartServer();
    const std::string pidFile = (Folder() / "daemon.pid").string();
    // The command waits for the daemon's pid before it ends, and with it the logon.
    const std::string detached = "setsid -f /bin/sh -c 'exec </dev/null >/dev/null 2>&1; echo $$ > " + pidFile +
                               ".new; mv " + pidFile + ".new " + pidFile + "; exec sleep 600'";
    const CommandResult run =
        Ssh(ShellQuote("/bin/sh -c \"" + detached + "; until [ -e " + pidFile + " ]; do sleep 0.1; done\""));
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(pidFile); }, 30000));
    pid_t daemon = 0;
    std::ifstream(pidFile) >> daemon;
    ASSERT_GT(daemon, 0);
    const auto state = [daemon]() -> char {
        for (const ProcessEntry& process : Processes())
            if (process.pid == daemon)
                return process.state;
        return 0;
    };
    // Gone, or ended and waiting for its new parent to reap it.
    EXPECT_TRUE(WaitUntil([&] { return state() == 0 || state() == 'Z'; }, 60000)) << state();
    EXPECT_EQ(AccountProcesses(true), 0);
}
