// Sessions with a pseudo-terminal against the real service program: OpenSSH's client in a real terminal (tmux),
// driven by keys and window sizes, and paramiko's interactive shell.

#include "SessionFixture.h"

#include "WaitUntil.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
// For a paramiko script with an open "channel": wait_for(text) gathers what the channel brings into "seen" until
// that holds the text (or a generous limit is over) and tells whether it does.
const std::string kWaitForText = "import time\n"
                                 "seen = b''\n"
                                 "def wait_for(text):\n"
                                 "    global seen\n"
                                 "    deadline = time.time() + 60\n"
                                 "    while text not in seen and time.time() < deadline:\n"
                                 "        if channel.recv_ready():\n"
                                 "            seen += channel.recv(65536)\n"
                                 "        else:\n"
                                 "            time.sleep(0.02)\n"
                                 "    return text in seen\n";

// A terminal of its own (a tmux server on a private socket) in which the test runs a client.
class TerminalInterop : public SessionInterop
{
protected:
    void TearDown() override
    {
        if (!m_socket.empty())
        {
            std::string ignored;
            RunShell(Tmux("kill-server"), ignored);
        }
        if (!m_socketFolder.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_socketFolder, ignored);
        }
        SessionInterop::TearDown();
    }

    // Runs the command in a terminal of the size with TERM set; when it ends its exit status is shown.
    void Open(const std::string& term, const std::string& command, int columns = 80, int rows = 24)
    {
        // A socket's path has room for 108 bytes, which the test's folder under a long TMPDIR passes: the sockets
        // lie in a folder of their own right under /tmp. Each terminal has a socket of its own, so that a new
        // terminal never reaches the server of the last one while that is still ending (it would take the new
        // session down with it).
        if (m_socketFolder.empty())
        {
            std::string folder = "/tmp/dvk-XXXXXX";
            ASSERT_NE(mkdtemp(folder.data()), nullptr);
            m_socketFolder = folder;
        }
        m_socket = m_socketFolder + "/" + std::to_string(m_terminals++);
        const std::string shell = "TERM=" + term + " " + command + "; echo \"[client exit $?]\"; sleep 600";
        std::string output;
        ASSERT_EQ(RunShell(Tmux("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
                                " -s t " + ShellQuote(shell)),
                           output),
                  0)
            << output;
    }

    std::string Screen()
    {
        std::string screen;
        RunShell(Tmux("capture-pane -p -t t"), screen);
        return screen;
    }

    bool WaitForScreen(const std::string& text)
    {
        return WaitUntil([&] { return Screen().find(text) != std::string::npos; });
    }

    // tmux key names ("Up", "C-c", "Enter") or, literally, text.
    void Keys(const std::string& keys, bool literal = false)
    {
        std::string output;
        RunShell(Tmux(std::string("send-keys -t t ") + (literal ? "-l " : "") + keys), output);
    }

    void Type(const std::string& text)
    {
        Keys(ShellQuote(text), true);
        Keys("Enter");
    }

    void Close()
    {
        std::string ignored;
        RunShell(Tmux("kill-server"), ignored);
        m_socket.clear();
    }

    // How often the main thread of the account's scraper, which runs the screen passes, has woken so far (its
    // context switches); -1 while no scraper runs.
    long ScraperWakeUps() const
    {
        std::string pid;
        if (RunShell("pgrep -u " + Account().Name() + " -x Scraper", pid) != 0)
            return -1;
        pid = pid.substr(0, pid.find('\n'));
        std::ifstream status("/proc/" + pid + "/task/" + pid + "/status");
        long count = 0;
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                count += std::stol(line.substr(line.find(':') + 1));
        return count;
    }

    // Whether a program of the name runs as the account.
    bool AccountRuns(const std::string& program) const
    {
        std::string found;
        return RunShell("pgrep -u " + Account().Name() + " -x " + program, found) == 0;
    }

    // A whole second in which the scraper made no pass, within a generous limit.
    bool ScraperRestsForASecond() const
    {
        return WaitUntil([&] {
            const long before = ScraperWakeUps();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return before >= 0 && ScraperWakeUps() == before;
        });
    }

    void Resize(int columns, int rows)
    {
        std::string output;
        RunShell(Tmux("resize-window -t t -x " + std::to_string(columns) + " -y " + std::to_string(rows)), output);
    }

private:
    std::string Tmux(const std::string& arguments) const { return "tmux -S " + m_socket + " " + arguments; }

    std::string m_socketFolder;
    int m_terminals = 0;
    std::string m_socket;
};

// The whole interactive road: the message of the day, the prompt, history by cursor keys, Ctrl+C, the window
// size (also a window change of 0 x 0, which keeps it), and the shell's exit code as the client's.
TEST_F(TerminalInterop, ShellOnATerminal)
{
    SetConfigString("User Shell", "/bin/bash");
    SetConfigString("MOTD Path", WriteFile("motd.txt", "Welcome to the test machine\n"));
    StartServer();
    Open("xterm", SshCommand("-tt", ""));
    ASSERT_TRUE(WaitForScreen("Welcome to the test machine")) << Screen() << Log();
    ASSERT_TRUE(WaitForScreen("$")) << Screen();

    Type("echo first-$((40+2))");
    ASSERT_TRUE(WaitForScreen("first-42")) << Screen();
    Type("echo second");
    ASSERT_TRUE(WaitForScreen("\nsecond")) << Screen();
    // Up twice brings back the first command.
    Keys("Up");
    Keys("Up");
    Keys("Enter");
    ASSERT_TRUE(WaitUntil([&] {
        const std::string screen = Screen();
        return screen.find("first-42") != screen.rfind("first-42");
    })) << Screen();

    Type("sleep 100; echo slept");
    ASSERT_TRUE(WaitForScreen("sleep 100; echo slept")) << Screen();
    Keys("C-c");
    Type("echo after-interrupt");
    ASSERT_TRUE(WaitForScreen("\nafter-interrupt")) << Screen();
    EXPECT_EQ(Screen().find("\nslept"), std::string::npos) << Screen();

    Type("clear; stty size");
    ASSERT_TRUE(WaitForScreen("24 80")) << Screen();
    Resize(100, 30);
    // The new size reaches the console with the next screen pass.
    ASSERT_TRUE(WaitUntil([&] {
        Type("clear; stty size");
        return WaitUntil([&] { return Screen().find(" 100") != std::string::npos; }, 1000);
    })) << Screen();
    EXPECT_NE(Screen().find("30 100"), std::string::npos) << Screen();

    Type("exit 7");
    ASSERT_TRUE(WaitForScreen("[client exit 7]")) << Screen() << Log();
}

// Through a real terminal, in the screen mode ("xterm") and in plain mode (a type the server does not know), each
// typed key comes back once the console shows its echo: the scraper has no timer that would bring it. While
// nothing changes on the screen the scraper makes no pass.
TEST_F(TerminalInterop, EchoFollowsTheScreenAndAnIdleSessionRests)
{
    StartServer();
    for (const std::string term : {"xterm", "dumb"})
    {
        SCOPED_TRACE(term);
        Open(term, SshCommand("-tt", "/bin/cat"));
        ASSERT_TRUE(WaitUntil([&] { return ScraperWakeUps() >= 0; })) << Log();
        ASSERT_TRUE(ScraperRestsForASecond());
        std::string typed;
        for (const char key : std::string("typed-keys"))
        {
            typed += key;
            Keys(ShellQuote(std::string(1, key)), true);
            ASSERT_TRUE(WaitForScreen(typed)) << Screen() << Log();
        }
        EXPECT_TRUE(ScraperRestsForASecond());
        Keys("Enter");
        ASSERT_TRUE(WaitUntil([&] {
            const std::string screen = Screen();
            return screen.find(typed) != screen.rfind(typed);
        })) << Screen();
        Keys("C-d");
        ASSERT_TRUE(WaitForScreen("[client exit 0]")) << Screen() << Log();
        Close();
    }
}

// A program that writes and ends at once: its last output reaches the client before its exit status, on a
// terminal in both modes.
TEST_F(TerminalInterop, FinalOutputArrivesBeforeTheExitStatus)
{
    SetConfigDword("Launch Remote Exec Using Command Shell", 1);
    StartServer();
    const CommandResult result = Paramiko(
        "from paramiko.transport import Transport\n"
        "handlers = Transport._channel_handler_table\n"
        "feed, request = handlers[94], handlers[98]\n"
        "# What arrived, in order, with None where the exit status came.\n"
        "arrived = []\n"
        "def on_data(channel, message):\n"
        "    data = message.get_binary()\n"
        "    arrived.append(data)\n"
        "    feed(channel, data)\n"
        "def on_request(channel, message):\n"
        "    request(channel, message)\n"
        "    if channel.exit_status_ready() and None not in arrived:\n"
        "        arrived.append(None)\n"
        "handlers[94], handlers[98] = on_data, on_request\n"
        "for term in ('xterm', 'dumb'):\n"
        "    arrived.clear()\n"
        "    channel = client.get_transport().open_session()\n"
        "    channel.get_pty(term=term, width=80, height=24)\n"
        "    channel.exec_command('seq 1 3000; echo final-$((6*7)); exit 4')\n"
        "    status = channel.recv_exit_status()\n"
        "    before = b''.join(arrived[:arrived.index(None)]) if None in arrived else b''\n"
        "    print(term, status, b'final-42' in before)\n");
    EXPECT_EQ(result.output, "xterm 4 True\ndumb 4 True\n") << result.output << Log();
}

// A terminal type the server does not know runs the program in plain mode: its output passes straight through
// and the typed line is echoed.
TEST_F(TerminalInterop, UnknownTerminalRunsInTtyMode)
{
    StartServer();
    Open("dumb", SshCommand("-tt", ""));
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Session channel open request accepted") != std::string::npos; }))
        << Log();
    Type("echo plain-$((6*7))");
    ASSERT_TRUE(WaitForScreen("echo plain-$((6*7))")) << Screen();
    ASSERT_TRUE(WaitForScreen("plain-42")) << Screen();
    Type("exit 3");
    ASSERT_TRUE(WaitForScreen("[client exit 3]")) << Screen() << Log();
}

// The terminal types of terminal programs and multiplexers each get a console that draws screens: the program's
// output is a terminal and a full-screen program draws.
TEST_F(TerminalInterop, TerminalProgramsTypesGetScreenMode)
{
    SetConfigString("User Shell", "/bin/bash");
    std::string lines;
    for (int line = 1; line <= 200; ++line)
        lines += "line-" + std::to_string(1000 + line) + "\n";
    const std::string file = WriteFile("lines.txt", lines);
    StartServer();
    for (const std::string term : {"tmux-256color", "screen-256color", "screen", "rxvt-unicode-256color",
                                   "xterm-kitty", "vt100", "xterm", "xterm-256color"})
    {
        SCOPED_TRACE(term);
        Open(term, SshCommand("-tt", ""));
        ASSERT_TRUE(WaitForScreen("$")) << Screen() << Log();
        Type("readlink /proc/self/fd/1");
        ASSERT_TRUE(WaitForScreen("/dev/pts/")) << Screen();
        // vim draws its first screen of the file, and only that, with its status line below.
        Type("vim -u NONE -N " + file);
        ASSERT_TRUE(WaitForScreen("line-1023")) << Screen();
        ASSERT_TRUE(WaitForScreen("200L")) << Screen();
        EXPECT_EQ(Screen().find("line-1030"), std::string::npos) << Screen();
        EXPECT_EQ(Screen().find("not to a terminal"), std::string::npos) << Screen();
        // Keys typed before vim has ended would go to vim, which drops them as it ends.
        Type(":q");
        ASSERT_TRUE(WaitUntil([&] { return !AccountRuns("vim"); })) << Screen();
        Type("exit 6");
        ASSERT_TRUE(WaitForScreen("[client exit 6]")) << Screen() << Log();
        Close();
    }
}

// A type that cannot draw screens ("dumb", as editors' remote shells send it) runs in tty mode: the program's
// output is a pipe, yet a shell the server knows ("User Shell" naming bash alone) shows its prompt and Ctrl+C ends
// the command it runs, not the shell. A type that is no terminal's name is taken as dumb, and neither logged nor
// handed to the program as it came.
TEST_F(TerminalInterop, TtyModeKeepsTheShellInteractive)
{
    SetConfigString("User Shell", "/bin/bash");
    StartServer();
    Open("dumb", SshCommand("-tt", ""));
    ASSERT_TRUE(WaitForScreen("$")) << Screen() << Log();
    // The prompt (the shell's errors) and a command's output share the one pipe: each prompt stands at the start
    // of the line after the output of the command before it. The typed line does not hold the prompt's text.
    Type("PS1=\"tty\"\"-ready> \"");
    const auto prompts = [&] {
        const std::string screen = Screen();
        size_t count = 0;
        for (size_t at = screen.find("tty-ready>"); at != std::string::npos; at = screen.find("tty-ready>", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return prompts() == 1; })) << Screen();
    Type("readlink /proc/self/fd/1");
    ASSERT_TRUE(WaitUntil([&] { return prompts() == 2; })) << Screen();
    EXPECT_NE(Screen().find("\ntty-ready> readlink /proc/self/fd/1\npipe:["), std::string::npos) << Screen();
    EXPECT_NE(Screen().find("]\ntty-ready>", Screen().find("\npipe:[")), std::string::npos) << Screen();
    Type("sleep 100; echo slept");
    ASSERT_TRUE(WaitUntil([&] { return AccountRuns("sleep"); })) << Screen();
    Keys("C-c");
    ASSERT_TRUE(WaitUntil([&] { return prompts() == 3; })) << Screen();
    Type("echo after-$((6*7))");
    ASSERT_TRUE(WaitUntil([&] { return prompts() == 4; })) << Screen();
    EXPECT_NE(Screen().find("tty-ready> echo after-$((6*7))\nafter-42\ntty-ready>"), std::string::npos) << Screen();
    EXPECT_EQ(Screen().find("\nslept"), std::string::npos) << Screen();
    Type("exit 3");
    ASSERT_TRUE(WaitForScreen("[client exit 3]")) << Screen() << Log();

    const CommandResult result = Paramiko(
        "for term in ('x' * 10000, 'xterm\\x1b[31m\\x07', 'xterm\\x00-256color', '../../etc/x'):\n"
        "    channel = client.get_transport().open_session()\n"
        "    channel.get_pty(term=term, width=80, height=24)\n"
        "    channel.exec_command('/usr/bin/printenv TERM')\n"
        "    print(channel.makefile().read().decode().strip(), channel.recv_exit_status())\n");
    EXPECT_EQ(result.output, "dumb 0\ndumb 0\ndumb 0\ndumb 0\n") << result.output << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find(std::string(64, 'x')), std::string::npos);
    EXPECT_EQ(log.find("\x1b[31m"), std::string::npos);
    EXPECT_EQ(log.find("../../etc"), std::string::npos);
}

// In tty mode the program writes to a pipe, and the client gets its line feeds as a terminal with the client's
// output modes shows them: as CR LF, unless the client's own terminal turned that off (stty -onlcr, -opost), and
// as CR LF when the client names no modes (its input is no terminal), as a terminal does by default.
TEST_F(TerminalInterop, TtyModeLineFeedsTakeTheClientsOutputModes)
{
    StartServer();
    const std::string remote = ShellQuote("printf \"a\\nb\\n\"");
    std::string output;
    EXPECT_EQ(RunShell("TERM=dumb " + SshCommand("-tt", remote) + " < /dev/null", output), 0) << output << Log();
    EXPECT_EQ(output, "a\r\nb\r\n") << Log();
    const struct
    {
        const char* mode;
        const char* shown;
    } cases[] = {{"onlcr", "a\r\nb\r\n"}, {"-onlcr", "a\nb\n"}, {"-opost", "a\nb\n"}};
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.mode);
        const std::string file = (Folder() / (std::string("shown") + test.mode)).string();
        Open("dumb", std::string("stty ") + test.mode + "; TERM=dumb " + SshCommand("-tt", remote) + " > " + file);
        ASSERT_TRUE(WaitForScreen("[client exit 0]")) << Screen() << Log();
        std::ifstream shown(file, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(shown), {}), test.shown);
        Close();
    }
}

// In tty mode a program's errors and its output reach the client as a terminal gives them: both as the
// terminal's data (nothing on the error stream), in the order the program wrote them.
TEST_F(TerminalInterop, TtyModeKeepsOutputAndErrorsInTheirOrder)
{
    const std::string script = WriteFile("both.sh", "for i in $(seq 1 300); do echo out$i; echo err$i >&2; done\n");
    StartServer();
    std::string expected;
    for (int i = 1; i <= 300; ++i)
        expected += "out" + std::to_string(i) + "\r\nerr" + std::to_string(i) + "\r\n";
    std::string output;
    EXPECT_EQ(RunShell("TERM=dumb " + SshCommand("-tt", "/bin/sh " + script) + " < /dev/null 2> /dev/null", output), 0)
        << Log();
    EXPECT_EQ(output, expected) << Log();
}

// In tty mode the shell of a "shell" request is told that a user types at it (-i) only when the server knows it
// takes that: a POSIX shell named alone, as the login shell is when "User Shell" is empty. That shell prompts, and
// its prompt, the typed line's echo, the command's output and the next prompt come in a terminal's order. A
// "User Shell" with "User Shell Args", or a program that is no shell, runs exactly as configured.
TEST_F(TerminalInterop, TtyModeMakesOnlyAKnownShellInteractive)
{
    const std::string script = WriteFile("arguments.sh", "echo \"arguments:$#:$*\"\nexit 4\n");
    StartServer();
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    const CommandResult login = Paramiko("channel = client.invoke_shell(term='dumb', width=80, height=24)\n" +
                                         kWaitForText +
                                         "wait_for(b'$ ')\n"
                                         "channel.send(b'echo hi-$((6*7))\\r')\n"
                                         "wait_for(b'hi-42\\r\\n$ ')\n"
                                         "print(repr(seen))\n");
    EXPECT_EQ(login.output, "b'$ echo hi-$((6*7))\\r\\nhi-42\\r\\n$ '\n") << Log();

    const struct
    {
        std::string shell;
        std::string arguments;
        int status;
        std::string shown;
    } cases[] = {{"/bin/sh", script + " one two", 4, "arguments:2:one two\r\n"}, {"/bin/echo", "", 0, "\r\n"}};
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.shell);
        const int before = m_server.Reloads();
        SetConfigString("User Shell", test.shell);
        SetConfigString("User Shell Args", test.arguments);
        ASSERT_TRUE(m_server.WaitForReloads(before + 1)) << Log();
        std::string output;
        EXPECT_EQ(RunShell("TERM=dumb " + SshCommand("-tt", "") + " < /dev/null", output), test.status) << output;
        EXPECT_EQ(output, test.shown) << Log();
    }
}

// A type that no list names but the server's terminal database knows: an entry with ANSI cursor addressing and
// clearing gets screen mode (the program's output is a terminal), one that clears but cannot address the cursor
// gets tty mode (a pipe). The entries are the test's own, in a database the server is pointed to.
TEST_F(TerminalInterop, TheTerminalDatabaseDecidesForATypeNoListNames)
{
    const std::string source =
        WriteFile("types.src", "dvk-addressing|a terminal that addresses the cursor as ANSI terminals do,\n"
                               "\tcols#80, lines#24, clear=\\E[H\\E[J, cup=\\E[%i%p1%d;%p2%dH,\n"
                               "dvk-lines|a terminal that clears but cannot address the cursor,\n"
                               "\tcols#80, lines#24, clear=\\E[H\\E[J,\n");
    const std::string database = (Folder() / "terminfo").string();
    std::string output;
    ASSERT_EQ(RunShell("tic -o " + database + " " + source, output), 0) << output;
    StartServer({"TERMINFO=" + database});
    const struct
    {
        const char* type;
        const char* output;
    } cases[] = {{"dvk-addressing", "/dev/pts/"}, {"dvk-lines", "pipe:["}};
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.type);
        EXPECT_EQ(RunShell(std::string("TERM=") + test.type + " " +
                               SshCommand("-tt", "/usr/bin/readlink /proc/self/fd/1") + " < /dev/null",
                           output),
                  0)
            << output;
        EXPECT_NE(output.find(test.output), std::string::npos) << output << Log();
    }
}

// Characters of several bytes split between two reads at each of their byte boundaries come whole: typed by the
// client in two pieces they reach the program as typed and the screen shows them; written by the program in two
// pieces the screen shows them. A typed byte that is no UTF-8 reaches the program as it came and shows as one
// U+FFFD where it stands, and nowhere else.
TEST_F(TerminalInterop, SplitCharactersArriveWholeBothWays)
{
    // Pauses put the program's pieces into reads of their own; "\303\251" is "é", "\346\227\245" is "日".
    const std::string script = WriteFile("split.sh",
                                         "printf 'out:\\303'; sleep 0.3; printf '\\251 \\346'; sleep 0.3\n"
                                         "printf '\\227\\245 \\346\\227'; sleep 0.3; printf '\\245:out\\n'\n"
                                         "head -n 1 | od -An -tx1 -v | tr -d ' \\n'; echo ':hex'\n"
                                         "sleep 600\n");
    StartServer();
    Open("xterm", SshCommand("-tt", "/bin/sh " + script));
    ASSERT_TRUE(WaitForScreen(":out")) << Screen() << Log();
    EXPECT_NE(Screen().find("out:\xC3\xA9 \xE6\x97\xA5 \xE6\x97\xA5:out"), std::string::npos) << Screen();

    // Each typed piece goes as a packet of its own: the pause after it shapes the input, so that the terminal
    // echoes the piece alone.
    for (const char* piece : {"c3", "a9", "e6", "97 a5", "e6 97", "a5", "78 e9"})
    {
        Keys(std::string("-H ") + piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Keys("Enter");
    ASSERT_TRUE(WaitForScreen(":hex")) << Screen();
    const std::string screen = Screen();
    EXPECT_NE(screen.find("\xC3\xA9\xE6\x97\xA5\xE6\x97\xA5x\xEF\xBF\xBD\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\nc3a9e697a5e697a578e90a:hex"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\xEF\xBF\xBD"), screen.rfind("\xEF\xBF\xBD")) << screen;
}

// A refinement of a known terminal ("xterm-256color", as most terminal programs announce themselves) is that
// terminal: the program gets the scraper's console, not plain pipes.
TEST_F(TerminalInterop, RefinedTerminalNamesCountAsTheTerminalTheyRefine)
{
    SetConfigString("User Shell", "/bin/bash");
    StartServer();
    Open("xterm-256color", SshCommand("-tt", ""));
    ASSERT_TRUE(WaitForScreen("$")) << Screen() << Log();
    Type("test -t 1 && echo console-$((6*7)) || echo pipes-$((6*7))");
    ASSERT_TRUE(WaitForScreen("console-42")) << Screen() << Log();
    EXPECT_EQ(Screen().find("pipes-42"), std::string::npos) << Screen();
    Type("exit 5");
    ASSERT_TRUE(WaitForScreen("[client exit 5]")) << Screen() << Log();
}

// A client whose input is already at its end (ssh -tt ... < /dev/null) sends end of data at once: the program
// on the terminal runs on to its end, its output arrives, and the exit status is its own.
TEST_F(TerminalInterop, EndedInputLeavesTheExitStatusToTheProgram)
{
    SetConfigDword("Launch Remote Exec Using Command Shell", 1);
    StartServer();
    const CommandResult result = Ssh(ShellQuote("sleep 1; echo finished; exit 7"), "-tt");
    EXPECT_EQ(result.status, 7) << result.output << Log();
    EXPECT_NE(result.output.find("finished"), std::string::npos) << result.output;
}

// The end of a terminal program's input leaves it running; the channel's close hangs its terminal up and ends it,
// while the connection stays.
TEST_F(TerminalInterop, ClosingTheChannelEndsTheTerminalProgram)
{
    StartServer();
    const CommandResult result = Paramiko(
        "import subprocess, sys, time\n"
        "program = 'sleep ' + str(4243)\n"
        "def running():\n"
        "    found = subprocess.run(['pgrep', '-u', sys.argv[2], '-f', program + '$'], capture_output=True)\n"
        "    return found.returncode == 0\n"
        "def wait(condition):\n"
        "    deadline = time.time() + 20\n"
        "    while not condition() and time.time() < deadline:\n"
        "        time.sleep(0.05)\n"
        "    return condition()\n"
        "channel = client.get_transport().open_session()\n"
        "channel.get_pty(term='xterm', width=80, height=24)\n"
        "channel.exec_command('/bin/' + program)\n"
        "print(wait(running))\n"
        "channel.shutdown_write()\n"
        "time.sleep(1)\n"
        "print(running())\n"
        "channel.close()\n"
        "print(wait(lambda: not running()), client.get_transport().is_active())\n");
    EXPECT_EQ(result.output, "True\nTrue\nTrue True\n") << result.output << Log();
}

// paramiko's interactive shell: a pseudo-terminal, a window change of 0 x 0 that changes nothing, a command and
// its output, text beyond ASCII typed and shown in UTF-8, and the exit status.
TEST_F(TerminalInterop, ParamikoInteractiveShell)
{
    StartServer();
    const CommandResult result = Paramiko(
        "channel = client.invoke_shell(term='vt100', width=90, height=20)\n" + kWaitForText +
        "print(wait_for(b'$'))\n"
        "channel.resize_pty(width=0, height=0)\n"
        "channel.send(b'stty size; echo done-$((1+1))\\r')\n"
        "print(wait_for(b'done-2'), wait_for(b'20 90'))\n"
        "channel.send('echo h\\u00e9llo-$((2+3))\\r'.encode())\n"
        "print(wait_for('h\\u00e9llo-5'.encode()))\n"
        "channel.send(b'exit 5\\r')\n"
        "print(channel.recv_exit_status())\n");
    EXPECT_EQ(result.output, "True\nTrue True\nTrue\n5\n") << result.output << Log();
}

// A flood of cursor keys (three client bytes each, two of which make no record of their own) never stalls the
// client: every byte's window is granted back once the program took its keys.
TEST_F(TerminalInterop, CursorKeyFloodKeepsTheWindowOpen)
{
    StartServer();
    // In raw mode each Up key reaches the program as its three bytes again.
    const CommandResult result = Paramiko(
        "n = 1048575\n"
        "channel = client.get_transport().open_session()\n"
        "channel.get_pty(term='xterm', width=80, height=24)\n"
        "channel.exec_command('/bin/sh -c \"stty raw -echo; echo ready; head -c %d | wc -c; echo alive\"' % n)\n"
        "channel.settimeout(60)\n"
        "seen = b''\n"
        "while b'ready' not in seen:\n"
        "    seen += channel.recv(65536)\n"
        "channel.sendall(b'\\x1b[A' * (n // 3))\n"
        "while b'alive' not in seen:\n"
        "    seen += channel.recv(65536)\n"
        "print(b'1048575' in seen, channel.recv_exit_status())\n");
    EXPECT_EQ(result.output, "True 0\n") << result.output << Log();
}

// The shell the server chooses from the account (an empty "User Shell") is a login shell, on a terminal and
// without one, as a Linux server starts it: its name for itself is "-bash", and it reads the account's ~/.profile.
// A configured "User Shell" runs as configured.
TEST_F(TerminalInterop, TheAccountsShellIsALoginShell)
{
    ASSERT_TRUE(ChangeAccounts("/usr/sbin/usermod -s /bin/bash " + Account().Name()));
    const std::string profile = Account().Home() + "/.profile";
    std::ofstream(profile, std::ios::app) << "\nexport DRAVIK_PROFILE_SEEN=from-profile\n";
    ASSERT_EQ(chown(profile.c_str(), Account().Uid(), Account().Gid()), 0);
    StartServer();
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    const std::string line = "echo \"seen=[$DRAVIK_PROFILE_SEEN] zero=[$0]\"; shopt -q login_shell && echo login-$((6*7))";
    const struct
    {
        std::string userShell;
        std::string shown;
        bool login;
    } cases[] = {{"", "seen=[from-profile] zero=[-bash]", true}, {"/bin/bash", "seen=[] zero=[/bin/bash]", false}};
    for (const auto& test : cases)
    {
        SCOPED_TRACE("User Shell \"" + test.userShell + "\"");
        if (!test.userShell.empty())
        {
            const int before = m_server.Reloads();
            SetConfigString("User Shell", test.userShell);
            ASSERT_TRUE(m_server.WaitForReloads(before + 1)) << Log();
        }
        // On a terminal (the scraper starts the shell).
        Open("xterm", SshCommand("-tt", ""));
        ASSERT_TRUE(WaitForScreen("$")) << Screen() << Log();
        Type(line);
        ASSERT_TRUE(WaitForScreen(test.shown)) << Screen();
        Type("exit 3");
        ASSERT_TRUE(WaitForScreen("[client exit 3]")) << Screen() << Log();
        EXPECT_EQ(Screen().find("login-42") != std::string::npos, test.login) << Screen();
        Close();
        // Without one (the service starts it).
        const std::string commands = WriteFile("commands.sh", line + "\nexit 3\n");
        std::string output;
        EXPECT_EQ(RunShell(SshCommand("-T", "") + " < " + commands, output), 3) << output << Log();
        EXPECT_NE(output.find(test.shown + "\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("login-42") != std::string::npos, test.login) << output;
    }
}
}

