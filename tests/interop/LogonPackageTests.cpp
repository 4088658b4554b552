// Key logons through the logon package: an account without any password logs on and its commands run with its
// uid, gid and groups; an account the package's rules or PAM refuse does not.

#include "LogonInteropFixture.h"

#include <ctime>
#include <sstream>

namespace
{
// Logs an account on by key, runs a command as it and compares the output with what the system's
// own tools report, or checks that the logon is refused and why. The tests authorize a key and
// start the server before they call SshCommand or ParamikoCommand, as both use its port. Account
// changes are then made while the server runs, and the next connection must show them. Day
// supplies the UTC date for an account's expiry.
std::string Day(int daysFromToday)
{
    const time_t when = time(nullptr) + daysFromToday * 86400;
    char text[16];
    strftime(text, sizeof text, "%Y-%m-%d", gmtime(&when));
    return text;
}

class LogonPackage : public LogonInterop
{
protected:
    // The result can be compared exactly with local output, because LogLevel=ERROR keeps the host
    // key notice out of it. BatchMode stops any prompt, and 2>&1 brings in the "Permission denied"
    // that the refusal test looks for. The command is not quoted, so the local shell splits it and
    // ssh joins the words again with spaces: "id -Gn" arrives intact.
    std::string SshCommand(const std::string& key, const std::string& command)
    {
        return "setsid ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
               "-o ConnectTimeout=10 -o LogLevel=ERROR -o BatchMode=yes -o IdentitiesOnly=yes -o PreferredAuthentications=publickey "
               "-i " + key + " -p " + std::to_string(m_port) + " " + m_account->Name() + "@127.0.0.1 " + command +
               " 2>&1";
    }

    // Only the command's standard output is printed, with no newline added, so it too can be
    // compared exactly. The command stands in single quotes and must not contain one itself.
    std::string ParamikoCommand(const std::string& key, const std::string& command)
    {
        const std::string script = (m_folder / "key_logon.py").string();
        std::ofstream(script) << "import sys, paramiko\n"
                                 "c = paramiko.SSHClient()\n"
                                 "c.set_missing_host_key_policy(paramiko.AutoAddPolicy())\n"
                                 "try:\n"
                                 "    c.connect('127.0.0.1', port=int(sys.argv[1]), username=sys.argv[2],\n"
                                 "              key_filename=sys.argv[3], look_for_keys=False, allow_agent=False,\n"
                                 "              timeout=10)\n"
                                 "    out = c.exec_command(sys.argv[4])[1].read().decode()\n"
                                 "    print(out, end='')\n"
                                 "except paramiko.AuthenticationException:\n"
                                 "    print('refused')\n"
                                 "c.close()\n";
        return RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + m_account->Name() +
                          " " + key + " '" + command + "'")
            .output;
    }
};

TEST_F(LogonPackage, AnAccountWithoutPasswordLogsOnByKeyAsItself)
{
    ASSERT_TRUE(m_account->RemovePassword());
    // A supplementary group gives the comparison below something to find beyond the primary group.
    ASSERT_TRUE(ChangeAccounts("/usr/sbin/usermod -aG users " + m_account->Name()));
    const std::string key = MakeKey("key", "ecdsa", 256);
    Authorize(key);
    // The package's own log, with its debug topic.
    const fs::path lsaLog = m_folder / "lsa";
    SetConfigDword("Log Topic LSA", 1);
    SetConfigDword("Log Topic Debug", 1);
    SetConfigString("Log Folder", lsaLog.string());
    StartServer();
    // With a name, id looks the account up in the user and group databases; run without one over
    // the connection, it reports its own process. Equal lines mean that the command really has the
    // account's uid, gid and groups.
    const std::string expected = RunCommand("id " + m_account->Name()).output;
    ASSERT_NE(expected.find("(users)"), std::string::npos) << expected;
    EXPECT_EQ(RunCommand(SshCommand(key, "id")).output, expected) << Log();
    EXPECT_EQ(ParamikoCommand(key, "id"), expected) << Log();

    const time_t now = time(nullptr);
    char day[16];
    strftime(day, sizeof day, "%Y%m%d.log", localtime(&now));
    std::ifstream file(lsaLog / day);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("has loaded and is starting log file"), std::string::npos) << text.str();
    const size_t success = text.str().find("LsaApLogonUserEx2 is returning successfully for user");
    ASSERT_NE(success, std::string::npos) << text.str();
    // The name must come before the end of the success line. If it is missing, find returns npos,
    // which is larger than any position, and the check fails.
    EXPECT_LT(text.str().find(m_account->Name(), success), text.str().find('\n', success)) << text.str();
}

// The server asks the group database at each key logon: a group joined or left between two connections shows in
// the second one's commands.
TEST_F(LogonPackage, AGroupJoinedOrLeftTakesEffectAtTheNextKeyLogon)
{
    const std::string key = MakeKey("key", "ecdsa", 256);
    Authorize(key);
    StartServer();
    const std::string name = m_account->Name();
    // The second change undoes the first, so the account starts outside the group, joins it and
    // leaves it again, with the server running throughout.
    for (const std::string& change : {"/usr/sbin/usermod -aG users " + name, "/usr/bin/gpasswd -d " + name + " users"})
    {
        const std::string before = RunCommand(SshCommand(key, "id -Gn")).output;
        ASSERT_EQ(before, RunCommand("id -Gn " + name).output) << Log();
        ASSERT_TRUE(ChangeAccounts(change)) << change;
        const std::string after = RunCommand("id -Gn " + name).output;
        // Guards against a change that did nothing, after which the last check would pass without
        // proving anything.
        ASSERT_NE(after, before) << change;
        EXPECT_EQ(RunCommand(SshCommand(key, "id -Gn")).output, after) << change << ": " << Log();
    }
}

TEST_F(LogonPackage, AccountsTheRulesOrPamRefuseDoNotLogOnByKey)
{
    const std::string key = MakeKey("key", "ecdsa", 256);
    Authorize(key);
    // pam_time refuses the account at every hour once the rule names it.
    const std::string timeConf = (m_folder / "time.conf").string();
    // An empty rule file refuses nobody, so the first logon below succeeds with the module already
    // in place.
    std::ofstream(timeConf) << "";
    {
        std::ifstream service(m_pam->Folder() + "/dravik");
        std::stringstream text;
        // The old service text must be read in full before the file is opened for writing, which
        // empties it. The new line goes in front of the existing ones.
        text << "account required pam_time.so conffile=" << timeConf << "\n" << service.rdbuf();
        std::ofstream(m_pam->Folder() + "/dravik") << text.str();
    }
    StartServer();
    // Proves that the key and the altered PAM service work before any restriction is set.
    EXPECT_EQ(RunCommand(SshCommand(key, "echo in")).output, "in\n") << Log();
    // The server says why, from the logon's sub-status.
    struct Case
    {
        const char* what;
        std::string command;
        const char* reason;
    } cases[] = {
        {"pam_time", "echo '*;*;" + m_account->Name() + ";!Al0000-2400' > " + timeConf,
         "Account restrictions prevent this user from logging on."},
        {"expired yesterday", "> " + timeConf + " && chage -E " + Day(-1) + " " + m_account->Name(),
         "The user's account has expired."},
        {"locked", "chage -E -1 " + m_account->Name() + " && usermod -L " + m_account->Name(),
         "The account is disabled."},
    };
    // The cases build on each other and each undoes the one before: the second empties the rule
    // file before it sets the expiry, and the third clears the expiry before it locks the account.
    // Only one cause is thus in force at a time.
    for (const Case& c : cases)
    {
        ASSERT_TRUE(ChangeAccounts(c.command)) << c.what;
        const std::string output = RunCommand(SshCommand(key, "echo in")).output;
        EXPECT_EQ(output.find("in\n"), std::string::npos) << c.what << ": " << output;
        EXPECT_NE(output.find("Permission denied"), std::string::npos) << c.what << ": " << output;
        // The three reasons differ, so a line left in the output by an earlier case cannot satisfy
        // a later one.
        EXPECT_TRUE(m_server.WaitForOutput(c.reason)) << c.what << ": " << Log();
    }
    // The account is still locked from the last case, so a second client must be refused as well.
    EXPECT_EQ(ParamikoCommand(key, "echo in"), "refused\n");
}
}
