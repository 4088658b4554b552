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
