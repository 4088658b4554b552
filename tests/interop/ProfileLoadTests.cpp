// The profile an account's sessions share, when its load fails for a passing reason: the account's PAM session
// fails to open once, as it may when the server is short of descriptors.

#include "LogonInteropFixture.h"
#include "WaitUntil.h"

namespace
{
class ProfileLoad : public LogonInterop
{
};

// The failure is not kept for the account: the same connection's next command, and a new connection's, load the
// profile again and run. The log names the session module as the cause, not a denial of access.
TEST_F(ProfileLoad, AFailedLoadIsTriedAgainByTheAccountsNextSession)
{
    const fs::path marker = m_folder / "fail-session-open";
    std::ofstream(marker) << "";
    m_pam->FailSessionOpenOnceFor(marker.string());
    StartServer();
    const std::string script = (m_folder / "commands.py").string();
    std::ofstream(script) << "import sys, paramiko\n"
                             "def command(t, text):\n"
                             "    channel = t.open_session(timeout=60)\n"
                             "    try:\n"
                             "        channel.exec_command(text)\n"
                             "    except paramiko.SSHException:\n"
                             "        return 'failed'\n"
                             "    output = channel.makefile().read().decode().strip()\n"
                             "    return output + ' ' + str(channel.recv_exit_status())\n"
                             "def logon():\n"
                             "    t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                             "    t.start_client(timeout=60)\n"
                             "    t.auth_password(sys.argv[2], sys.argv[3])\n"
                             "    return t\n"
                             "first = logon()\n"
                             "print(command(first, '/bin/echo one'))\n"
                             "print(command(first, '/bin/echo two'))\n"
                             "second = logon()\n"
                             "print(command(second, '/bin/echo three'))\n"
                             "second.close()\n"
                             "first.close()\n";
    const CommandRun run = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " +
                                      m_account->Name() + " " + m_account->Password());
    EXPECT_EQ(run.output, "failed\ntwo 0\nthree 0\n") << Log();
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Could not load profile for") != std::string::npos; })) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("a PAM module's reason is in the system log"), std::string::npos) << log;
    EXPECT_EQ(log.find("Access was denied"), std::string::npos) << log;
}
}
