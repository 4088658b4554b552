// Commands on session channels: exit codes, both output streams, input through to the program and back, with
// OpenSSH, plink and paramiko.

#include "SessionFixture.h"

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
