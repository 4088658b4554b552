// What the configuration tool saves, used by the running server with real clients: a user it adds to the internal
// database logs on with paramiko, and a virtual root it adds and grants is what OpenSSH's sftp sees.
#include "LogonInteropFixture.h"

#include "Win32/Text.h"

namespace
{
class ConfigToolLogon : public LogonInterop
{
protected:
    // Runs the tool on the command lines; its exit code and output.
    CommandRun RunTool(const std::string& commands)
    {
        const std::string file = (m_folder / "commands.txt").string();
        std::ofstream(file) << commands;
        // The files the tool's save names by default lie in the installation, here the test server's own folder;
        // without one they would be beside the tool in the build tree, shared by every test that runs meanwhile.
        SetConfigString("Main Directory", m_server.ProgramFolder(), "Install");
        return RunCommand(std::string(DRAVIKCONFIG_PROGRAM) + " exec " + file);
    }
};

TEST_F(ConfigToolLogon, AUserTheToolAddsLogsOnAsADatabaseUser)
{
    SetConfigDword("Enable User Database", 1);
    SetConfigString("User Database File", (m_folder / "userdb.txt").string());
    // The account the database users run as, its password stored enciphered as the administration tools store it.
    SetConfigString("User Database Local User Name", m_account->Name());
    const std::string stored = Protected(m_account->Password());
    ASSERT_FALSE(stored.empty());
    SetConfigString("User Database Local User Password", stored);

    const CommandRun tool = RunTool("user add dbann Tool-Orchard-7\nsave\n");
    ASSERT_EQ(tool.status, 0) << tool.output;
    StartServer();
    EXPECT_EQ(ParamikoAs("dbann", "Tool-Orchard-7"), "ok\n") << Log();
    EXPECT_EQ(ParamikoAs("dbann", "not the password"), "AuthenticationException\n");
    EXPECT_EQ(ParamikoAs("dbnobody", "Tool-Orchard-7"), "AuthenticationException\n");
}

TEST_F(ConfigToolLogon, ARootTheToolAddsAndGrantsIsListedByOpenSshSftp)
{
    const fs::path docs = m_folder / "docs";
    fs::create_directories(docs);
    std::ofstream(docs / "readme.txt") << "from the alias\n";
    const std::string key = MakeKey("sftp_key", "ecdsa", 256);
    Authorize(key);
    const CommandRun tool = RunTool("sftp remove <Unrestricted>\nsftp add Docs " + docs.string() + " \"shared\"\n" +
                                    "sftp allow Docs " + m_account->Name() + "\n" + "sftp perm Docs " +
                                    m_account->Name() + " allow read,list\nsave\n");
    ASSERT_EQ(tool.status, 0) << tool.output;
    StartServer();

    const std::string batch = (m_folder / "batch").string();
    const std::string copy = (m_folder / "copy.txt").string();
    std::ofstream(batch) << "ls -1 /\nget /Docs/readme.txt " << copy << "\n";
    const CommandRun sftp = RunCommand("sftp -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                                       "-o IdentitiesOnly=yes -i " + key + " -P " + std::to_string(m_port) + " -b " +
                                       batch + " " + m_account->Name() + "@127.0.0.1");
    ASSERT_EQ(sftp.status, 0) << sftp.output << Log();
    EXPECT_NE(sftp.output.find("\n/Docs\n"), std::string::npos) << sftp.output;
    std::ifstream fetched(copy);
    std::string line;
    std::getline(fetched, line);
    EXPECT_EQ(line, "from the alias");
}
}
