// Commands on session channels: exit codes, both output streams, input through to the program and back, with
// OpenSSH, plink and paramiko.

#include "SessionFixture.h"

#include <cstdio>

TEST_F(SessionInterop, ExitCodesAndBothStreamsReachEveryClient)
{
    StartServer();
    EXPECT_EQ(Ssh("/bin/false").status, 1);
    const CommandResult missing = Ssh("ls /missing");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.output.find("/missing"), std::string::npos) << missing.output;
    const CommandResult echo = Ssh("echo hello world");
    EXPECT_EQ(echo.status, 0);
    EXPECT_EQ(echo.output, "hello world\n");
    // Without the shell a command's words reach the program as they are.
    EXPECT_EQ(Ssh(ShellQuote("echo a; exit 3")).output, "a; exit 3\n");

    EXPECT_EQ(Plink("/bin/false").status, 1);
    const CommandResult plink = Plink("ls /missing");
    EXPECT_EQ(plink.status, 2);
    EXPECT_NE(plink.output.find("/missing"), std::string::npos) << plink.output;

    const CommandResult paramiko = Paramiko("_, out, err = client.exec_command('ls / /missing')\n"
                                            "print(out.channel.recv_exit_status())\n"
                                            "print('bin' in out.read().decode(), '/missing' in err.read().decode())\n");
    EXPECT_EQ(paramiko.output, "2\nTrue True\n");
}

TEST_F(SessionInterop, TheCommandShellWrapsCommandsWhenSetTo)
{
    SetConfigDword("Launch Remote Exec Using Command Shell", 1);
    StartServer();
    const std::string script = ShellQuote("echo a; echo b >&2; exit 3");
    const std::string errors = (Folder() / "stderr.txt").string();
    const CommandResult ssh = [&] {
        CommandResult result;
        result.status = RunShell("(" + SshCommand("", script) + " < /dev/null 2> " + errors + ")", result.output);
        return result;
    }();
    EXPECT_EQ(ssh.status, 3);
    EXPECT_EQ(ssh.output, "a\n");
    std::string stderrText;
    RunShell("cat " + errors, stderrText);
    EXPECT_EQ(stderrText, "b\n");

    const CommandResult plink = Plink(script);
    EXPECT_EQ(plink.status, 3);
    EXPECT_NE(plink.output.find("a\n"), std::string::npos) << plink.output;
    EXPECT_NE(plink.output.find("b\n"), std::string::npos) << plink.output;

    const CommandResult paramiko = Paramiko("_, out, err = client.exec_command('echo a; echo b >&2; exit 3')\n"
                                            "print(out.channel.recv_exit_status(), out.read(), err.read())\n");
    EXPECT_EQ(paramiko.output, "3 b'a\\n' b'b\\n'\n");
}

TEST_F(SessionInterop, SixteenMebibytesPassThroughCatBothWays)
{
    StartServer();
    const std::string input = (Folder() / "input").string();
    const std::string output = (Folder() / "output").string();
    const std::string stored = (Folder() / "stored").string();
    std::string ignored;
    ASSERT_EQ(RunShell("head -c 16777216 /dev/urandom > " + input, ignored), 0);
    // Both directions at once, then each on its own.
    EXPECT_EQ(RunShell(SshCommand("", "cat") + " < " + input + " > " + output, ignored), 0) << ignored;
    EXPECT_EQ(RunShell("cmp " + input + " " + output, ignored), 0) << ignored;
    EXPECT_EQ(RunShell(SshCommand("", ShellQuote("/bin/sh -c \"cat > " + stored + "\"")) + " < " + input, ignored),
              0)
        << ignored;
    EXPECT_EQ(RunShell("cmp " + input + " " + stored, ignored), 0) << ignored;
    EXPECT_EQ(RunShell(SshCommand("", "cat " + stored) + " < /dev/null > " + output, ignored), 0) << ignored;
    EXPECT_EQ(RunShell("cmp " + input + " " + output, ignored), 0) << ignored;
}

// The window the client holds is what the program took and no more: it comes back as a program reads, in steps
// well under the whole window, and a program that reads nothing stops the client once the pipe to it is full and
// one window waits.
TEST_F(SessionInterop, TheClientsWindowComesBackAsTheProgramReadsAndNeverPassesTheSetting)
{
    SetConfigDword("Session Channel Window Size", 131072);
    StartServer();
    const CommandResult paramiko = Paramiko(R"py(import socket
limit = 131072
most, grants = [0], [0]
def watched(channel, m):
    paramiko.Channel._window_adjust(channel, m)
    grants[0] += 1
    most[0] = max(most[0], channel.out_window_size)
paramiko.Transport._channel_handler_table[paramiko.common.MSG_CHANNEL_WINDOW_ADJUST] = watched
transport = client.get_transport()
block = b'x' * 32768
channel = transport.open_session()
channel.exec_command('wc -c')
for _ in range(512):
    channel.sendall(block)
channel.shutdown_write()
print(channel.makefile().read().split()[0].decode(), channel.recv_exit_status())
# 16 MiB came back in more than one grant for each whole window.
print(most[0] <= limit, grants[0] > 16 * 1048576 // limit)
most[0] = 0
channel = transport.open_session()
channel.exec_command('/usr/bin/python3 -c "import fcntl, time; print(fcntl.fcntl(0, 1032), flush=True); time.sleep(600)"')
room = int(channel.makefile().readline())
# Nothing more is granted once the pipe is full: a send waits for window that never comes.
channel.settimeout(3)
sent = 0
try:
    while True:
        sent += channel.send(block)
except socket.timeout:
    pass
print(limit <= sent <= room + limit, most[0] <= limit, 'sent', sent, 'room', room, 'most', most[0])
channel.close()
)py");
    EXPECT_EQ(paramiko.status, 0) << paramiko.output;
    const size_t second = paramiko.output.find('\n') + 1;
    const size_t third = paramiko.output.find('\n', second) + 1;
    EXPECT_EQ(paramiko.output.substr(0, third), "16777216 0\nTrue True\n") << paramiko.output;
    EXPECT_EQ(paramiko.output.substr(third, 10), "True True ") << paramiko.output;
}

TEST_F(SessionInterop, TheExitStatusWaitsForAProgramThatClosedItsOutputEarly)
{
    StartServer();
    // Output and errors end at once; the status is the program's own a second later, never "still running".
    const CommandResult run = Ssh(ShellQuote("/bin/sh -c \"exec >&- 2>&-; sleep 1; exit 4\""));
    EXPECT_EQ(run.status, 4) << run.output;
    // Input the program no longer reads is taken and dropped, so the client is never held up by its window.
    std::string output;
    EXPECT_EQ(RunShell("head -c 4194304 /dev/zero | " + SshCommand("", ShellQuote("/bin/sh -c \"exec <&-; sleep 1; echo done\"")),
                       output),
              0)
        << output;
    EXPECT_EQ(output, "done\n");
}

TEST_F(SessionInterop, ASecondExecWhileTheFirstStartsIsRefusedAndRunsNothing)
{
    StartServer();
    // Both requests go out back to back, without waiting for a reply: the second reaches the channel while the
    // first program is still being started.
    const CommandResult run = Paramiko("from paramiko.message import Message\n"
                                       "from paramiko.common import cMSG_CHANNEL_REQUEST\n"
                                       "for attempt in range(5):\n"
                                       "    chan = client.get_transport().open_session()\n"
                                       "    for command in ('echo first', 'echo second'):\n"
                                       "        m = Message()\n"
                                       "        m.add_byte(cMSG_CHANNEL_REQUEST)\n"
                                       "        m.add_int(chan.remote_chanid)\n"
                                       "        m.add_string('exec')\n"
                                       "        m.add_boolean(False)\n"
                                       "        m.add_string(command)\n"
                                       "        chan.transport._send_user_message(m)\n"
                                       "    out = b''\n"
                                       "    while True:\n"
                                       "        data = chan.recv(1024)\n"
                                       "        if not data:\n"
                                       "            break\n"
                                       "        out += data\n"
                                       "    print(out, chan.recv_exit_status())\n");
    ASSERT_EQ(run.status, 0) << run.output << Log();
    std::string expected;
    for (int i = 0; i < 5; ++i)
        expected += "b'first\\n' 0\n";
    EXPECT_EQ(run.output, expected) << Log();
}

// A channel whose program has closed its output waits for the program's end to send its status. Two hundred such
// channels at once must not cost the server a waiting thread each. Their descriptors, some 2,400, are within one
// account's share under a limit of 20,000.
TEST_F(SessionInterop, ProgramsThatOutliveTheirOutputShareTheirWaitingThreads)
{
    m_server.SetLauncher({"prlimit", "--nofile=20000:20000", "--"});
    StartServer();
    const CommandResult run = Paramiko(
        "import os, time\n"
        "def threads(pid):\n"
        "    for line in open('/proc/%d/status' % pid):\n"
        "        if line.startswith('Threads:'):\n"
        "            return int(line.split()[1])\n"
        "def waiting_programs(server):\n"
        "    found = 0\n"
        "    for task in os.listdir('/proc/%d/task' % server):\n"
        "        try:\n"
        "            for child in open('/proc/%d/task/%s/children' % (server, task)).read().split():\n"
        "                if open('/proc/%s/comm' % child).read().strip() == 'sleep' and \\\n"
        "                        not os.path.exists('/proc/%s/fd/1' % child):\n"
        "                    found += 1\n"
        "        except OSError:\n"
        "            pass\n"
        "    return found\n"
        "chan = client.get_transport().open_session()\n"
        "chan.exec_command('/bin/sh -c \"echo $PPID\"')\n"
        "server = int(chan.makefile().readline())\n"
        "chan.recv_exit_status()\n"
        "before = threads(server)\n"
        // Ten on each of twenty connections, the most session channels one connection may have.
        "chans, clients = [], []\n"
        "for i in range(200):\n"
        "    if i % 10 == 0:\n"
        "        clients.append(paramiko.SSHClient())\n"
        "        clients[-1].set_missing_host_key_policy(paramiko.AutoAddPolicy())\n"
        "        clients[-1].connect('127.0.0.1', port=int(sys.argv[1]), username=sys.argv[2],\n"
        "                            key_filename=sys.argv[3], allow_agent=False, look_for_keys=False)\n"
        "    chan = clients[-1].get_transport().open_session()\n"
        "    chan.exec_command('/bin/sh -c \"exec >&- 2>&-; exec sleep 600\"')\n"
        "    chans.append(chan)\n"
        "deadline = time.time() + 120\n"
        "while waiting_programs(server) < 200 and time.time() < deadline:\n"
        "    time.sleep(0.1)\n"
        "print('waiting', waiting_programs(server))\n"
        // Every program has closed its output; the server notices each within moments and starts its wait.
        "most = 0\n"
        "for i in range(50):\n"
        "    most = max(most, threads(server))\n"
        "    time.sleep(0.1)\n"
        "print('threads', before, most)\n"
        "for chan in chans:\n"
        "    chan.close()\n"
        "for other in clients:\n"
        "    other.close()\n");
    ASSERT_EQ(run.status, 0) << run.output << Log();
    EXPECT_NE(run.output.find("waiting 200\n"), std::string::npos) << run.output;
    const size_t counts = run.output.find("threads ");
    ASSERT_NE(counts, std::string::npos) << run.output;
    int before = 0;
    int most = 0;
    ASSERT_EQ(std::sscanf(run.output.c_str() + counts, "threads %d %d", &before, &most), 2) << run.output;
    EXPECT_LT(most - before, 20) << run.output;
}
