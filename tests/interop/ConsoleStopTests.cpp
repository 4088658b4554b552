// The server as the run command starts it, in the foreground on the console emulator with the service started at
// once, stopped every way its console or its process can be told to stop while a user's program runs: each way
// the service stops as on "exit", the stop's cause and its end are logged, no dump is written and no program of
// the user is left.
#include "BackgroundCommand.h"
#include "SessionFixture.h"

#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace
{
namespace fs = std::filesystem;

// What the server's console is.
enum class Console
{
    // A pseudo-terminal whose slave is the server's controlling terminal, as in a terminal window; the test holds
    // the master, and its closing is the window's.
    Terminal,
    // A pipe the test writes into (the output goes to a file), as from a program that feeds the console.
    Pipe,
    // The null device (the output goes to a file), as "&" in a script, nohup or a service wrapper give.
    Nothing,
};

// "Dravik -emulate" with the service started at once, as the run command starts it, in a session of its own on the
// console asked for. Its console output is gathered in a file.
class ConsoleServer
{
public:
    ConsoleServer(std::string program, std::string outputPath)
        : m_program(std::move(program)), m_outputPath(std::move(outputPath))
    {
    }
    ~ConsoleServer()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        StopReading();
        for (int fd : {m_master, m_input, m_wake[0], m_wake[1]})
            if (fd >= 0)
                close(fd);
    }
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // With the hang-up ignored, as nohup starts a program.
    bool Start(Console console, bool hangUpIgnored = false)
    {
        std::ofstream(m_outputPath, std::ios::trunc).close();
        std::string terminal;
        int input[2] = {-1, -1};
        if (console == Console::Terminal)
        {
            m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char name[128];
            if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
                ptsname_r(m_master, name, sizeof name) != 0)
                return false;
            terminal = name;
        }
        else if (console == Console::Pipe && pipe2(input, O_CLOEXEC) != 0)
            return false;
        // Made before the fork: the child only makes system calls.
        std::vector<std::string> entries {"DRAVIK_START_AT_ONCE=1"};
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (!std::string(*entry).starts_with("DRAVIK_START_AT_ONCE="))
                entries.emplace_back(*entry);
        std::vector<char*> environment;
        for (std::string& entry : entries)
            environment.push_back(entry.data());
        environment.push_back(nullptr);
        std::string mode = "-emulate";
        char* arguments[] = {m_program.data(), mode.data(), nullptr};
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0)
        {
            setsid();
            if (hangUpIgnored)
                signal(SIGHUP, SIG_IGN);
            if (console == Console::Terminal)
            {
                // The session's first terminal opened becomes its controlling terminal.
                const int slave = open(terminal.c_str(), O_RDWR);
                ioctl(slave, TIOCSCTTY, 0);
                for (int fd : {0, 1, 2})
                    dup2(slave, fd);
            }
            else
            {
                const int from = console == Console::Pipe ? input[0] : open("/dev/null", O_RDONLY);
                const int output = open(m_outputPath.c_str(), O_WRONLY | O_APPEND);
                dup2(from, 0);
                dup2(output, 1);
                dup2(output, 2);
            }
            execve(arguments[0], arguments, environment.data());
            _exit(127);
        }
        if (console == Console::Pipe)
        {
            close(input[0]);
            m_input = input[1];
        }
        if (console == Console::Terminal)
            StartReading();
        return true;
    }

    pid_t Pid() const { return m_pid; }

    // A line typed at the console.
    void Type(const std::string& line)
    {
        const std::string text = line + "\n";
        const int to = m_master >= 0 ? m_master : m_input;
        ASSERT_EQ(write(to, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The terminal window closes: its master's last descriptor goes, which hangs the terminal up.
    void HangUp()
    {
        StopReading();
        close(m_master);
        m_master = -1;
    }

    // The program that fed the console ends.
    void EndInput()
    {
        close(m_input);
        m_input = -1;
    }

    std::string Output() const
    {
        std::ifstream file(m_outputPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    bool WaitForOutput(const std::string& text) const
    {
        return WaitUntil([&] { return Output().find(text) != std::string::npos; }, 120000);
    }

    // The program's exit status once it has ended (it is then reaped) and what it showed on its terminal has been
    // copied; -1 when it is still running after a minute or did not end through exit.
    int WaitForEnd()
    {
        int status = 0;
        if (!WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 60000))
            return -1;
        m_pid = -1;
        if (m_reader.joinable())
        {
            EXPECT_TRUE(WaitUntil([&] { return m_readerEnded.load(); }, 30000)) << "the terminal stays open";
            StopReading();
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // What the terminal shows is copied into the output file until the terminal's end or StopReading.
    void StartReading()
    {
        if (pipe2(m_wake, O_CLOEXEC) != 0)
            return;
        m_reader = std::thread([this] {
            struct Ended
            {
                std::atomic<bool>& ended;
                ~Ended() { ended = true; }
            } ended {m_readerEnded};
            std::ofstream output(m_outputPath, std::ios::binary | std::ios::app);
            char buffer[4096];
            for (;;)
            {
                pollfd entries[] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
                if (poll(entries, 2, -1) < 0)
                {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                if (entries[1].revents != 0)
                    return;
                // Once no process holds the slave any more the master reads fail (EIO).
                const ssize_t got = read(m_master, buffer, sizeof buffer);
                if (got <= 0)
                    return;
                output.write(buffer, got);
                output.flush();
            }
        });
    }

    // The reader no longer uses the master, so that closing it is its last reference going.
    void StopReading()
    {
        if (!m_reader.joinable())
            return;
        if (!m_readerEnded && write(m_wake[1], "x", 1) != 1)
            ADD_FAILURE() << "the terminal's reader could not be woken";
        m_reader.join();
    }

    std::string m_program;
    std::string m_outputPath;
    pid_t m_pid = -1;
    int m_master = -1;
    int m_input = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_reader;
    // The reader has met the terminal's end: no process holds it any more, and all it showed has been copied.
    std::atomic<bool> m_readerEnded {false};
};
}

class ConsoleStop : public SessionInterop
{
protected:
    void SetUp() override
    {
        SessionInterop::SetUp();
        if (IsSkipped())
            return;
        m_port = m_server.Port();
        m_logFolder = m_server.ProgramFolder() + "/Log";
    }

    // A server of its own, with a log folder of its own, that has started.
    std::unique_ptr<ConsoleServer> StartServer(Console console, bool hangUpIgnored = false)
    {
        static int servers = 0;
        fs::remove_all(m_logFolder);
        fs::remove(m_server.ProgramFolder() + "/Dravik.dmp");
        auto server = std::make_unique<ConsoleServer>(
            m_server.ProgramFolder() + "/Dravik", TestSystemRoot() + "/console-stop-" + std::to_string(++servers) + ".txt");
        EXPECT_TRUE(server->Start(console, hangUpIgnored));
        EXPECT_TRUE(server->WaitForOutput("has started")) << server->Output();
        return server;
    }

    // A logged-on user's "sleep 60", through a paramiko client that stays connected until the server closes it.
    std::unique_ptr<BackgroundCommand> StartUsersProgram()
    {
        const std::string script = WriteFile("sleeper.py",
                                             "import sys, paramiko\n"
                                             "client = paramiko.SSHClient()\n"
                                             "client.set_missing_host_key_policy(paramiko.AutoAddPolicy())\n"
                                             "client.connect('127.0.0.1', port=int(sys.argv[1]), username=sys.argv[2],\n"
                                             "               key_filename=sys.argv[3], allow_agent=False,\n"
                                             "               look_for_keys=False)\n"
                                             "channel = client.get_transport().open_session()\n"
                                             "channel.exec_command('/bin/sh -c \"echo started; exec sleep 60\"')\n"
                                             "seen = b''\n"
                                             "while b'started' not in seen:\n"
                                             "    seen += channel.recv(100)\n"
                                             "print('started', flush=True)\n"
                                             "channel.recv_exit_status()\n"
                                             "print('closed', flush=True)\n");
        auto client = std::make_unique<BackgroundCommand>("/usr/bin/python3 " + script + " " + std::to_string(m_port) +
                                                              " " + Account().Name() + " " + m_key,
                                                          (Folder() / "sleeper.txt").string());
        EXPECT_TRUE(client->WaitForOutput("started", 1, 60000)) << client->Output();
        EXPECT_NE(LiveProcessesOfTheUser(), "") << "the user's program is not running";
        return client;
    }

    // The account's processes that have not ended, one line each; empty when there are none.
    std::string LiveProcessesOfTheUser() const
    {
        std::string listing;
        RunShell("ps -o stat=,pid=,args= -u " + std::to_string(Account().Uid()) + " | grep -v '^Z'", listing);
        return listing;
    }

    // The program has ended with status 0 after a clean stop: the service's end in the log (and on the console when
    // it is still there), the cause of the stop when it has one (any of those given), no dump and no program of the
    // user left.
    void ExpectCleanStop(ConsoleServer& server, bool consoleKept, const std::vector<std::string>& causes)
    {
        EXPECT_EQ(server.WaitForEnd(), 0) << server.Output();
        const std::string console = server.Output();
        const std::string log = LogFilesText(m_logFolder);
        EXPECT_EQ(CountOf(log, "has stopped"), 1) << log;
        if (consoleKept)
        {
            EXPECT_EQ(CountOf(console, "has stopped"), 1) << console;
            EXPECT_EQ(CountOf(console, "Service Status: SERVICE_STOPPED"), 1) << console;
        }
        int told = 0;
        for (const std::string& cause : causes)
            told += CountOf(log, cause);
        EXPECT_EQ(told, causes.empty() ? 0 : 1) << log;
        for (const char* crash : {"pure virtual", "terminate called"})
            EXPECT_EQ(console.find(crash), std::string::npos) << crash << "\n" << console;
        EXPECT_FALSE(fs::exists(m_server.ProgramFolder() + "/Dravik.dmp"));
        // The user's programs were ended with the logon: what the kill leaves is at most on its way out.
        EXPECT_TRUE(WaitUntil([&] { return LiveProcessesOfTheUser().empty(); }, 10000)) << LiveProcessesOfTheUser();
    }

    std::string m_logFolder;
};

TEST_F(ConsoleStop, EveryWayTheConsoleOrTheProcessIsStoppedStopsTheServiceAsExitDoes)
{
    const std::string test = std::to_string(getpid());
    const struct
    {
        const char* way;
        Console console;
        std::function<void(ConsoleServer&)> stop;
        // The console is still there to show the end.
        bool consoleKept;
        std::vector<std::string> causes;
    } ways[] = {
        // The window closes (or the SSH session it ran in drops): the kernel sends SIGHUP, and the console's read
        // fails (one under way when the terminal hangs up) or finds its end (a later one), whichever comes first.
        {"terminal hang-up", Console::Terminal, [](ConsoleServer& s) { s.HangUp(); }, false,
         {"The console's terminal has hung up", "The console's input has ended", "SIGHUP from process 0:"}},
        {"SIGHUP", Console::Terminal, [](ConsoleServer& s) { kill(s.Pid(), SIGHUP); }, true,
         {"SIGHUP from process " + test + ":"}},
        {"SIGTERM to the process group", Console::Terminal, [](ConsoleServer& s) { kill(-s.Pid(), SIGTERM); }, true,
         {"SIGTERM from process " + test + ":"}},
        {"the console's input closed", Console::Pipe, [](ConsoleServer& s) { s.EndInput(); }, true,
         {"The console's input has ended"}},
        // The log file's message field is between double quotes and shows a double quote in it as %22.
        {"exit", Console::Terminal, [](ConsoleServer& s) { s.Type("exit"); }, true,
         {"%22exit%22 was typed at the console: the service stops."}},
    };
    for (const auto& way : ways)
    {
        SCOPED_TRACE(way.way);
        const std::unique_ptr<ConsoleServer> server = StartServer(way.console);
        const std::unique_ptr<BackgroundCommand> client = StartUsersProgram();
        way.stop(*server);
        ExpectCleanStop(*server, way.consoleKept, way.causes);
        EXPECT_TRUE(client->WaitForOutput("closed", 1, 30000)) << client->Output();
        if (HasFailure())
            break;
    }
}

// A console with nothing to read (the null device) takes no commands: the server says so once, serves a password
// logon and stops cleanly on SIGTERM. Started as nohup starts it, it keeps serving through a hang-up.
TEST_F(ConsoleStop, AConsoleWithNothingToReadServesUntilASignalStopsIt)
{
    const std::unique_ptr<ConsoleServer> server = StartServer(Console::Nothing, true);
    // Were it taken, the hang-up would come first in the log of the stop below: of two signals pending at once
    // the lower-numbered is delivered first.
    ASSERT_EQ(kill(server->Pid(), SIGHUP), 0);
    const std::string script = WriteFile("password_logon.py",
                                         "import sys, paramiko\n"
                                         "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                                         "t.start_client(timeout=20)\n"
                                         "t.auth_password(sys.argv[2], sys.argv[3])\n"
                                         "print('ok' if t.is_authenticated() else 'not authenticated')\n"
                                         "t.close()\n");
    std::string output;
    RunShell("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + Account().Name() + " " +
                 ShellQuote(Account().Password()),
             output);
    EXPECT_EQ(output, "ok\n");
    const std::unique_ptr<BackgroundCommand> client = StartUsersProgram();
    ASSERT_EQ(kill(server->Pid(), SIGTERM), 0);
    ExpectCleanStop(*server, true, {"SIGTERM from process " + std::to_string(getpid()) + ":", "SIGHUP from process"});
    EXPECT_EQ(CountOf(server->Output(), "The console takes no commands"), 1) << server->Output();
    EXPECT_EQ(server->Output().find("> "), std::string::npos) << server->Output();
}
