// The README's steps for an internal database user, run as they stand (the account, the folders and the program
// put in for the README's names): the user logs on by password with OpenSSH's sftp, sees its own virtual root
// alone and reads nothing outside it, and the configuration they made moves to a fresh system root.
#include "LogonInteropFixture.h"

#include <sstream>
#include <vector>

namespace
{
// The indented blocks of the README section under the heading, each as one text, the indentation taken off.
std::vector<std::string> ReadmeBlocks(const std::string& heading)
{
    std::ifstream readme(std::string(DRAVIK_INTEROP_SOURCE) + "/../../README.md");
    std::vector<std::string> blocks;
    std::string line;
    bool inSection = false;
    bool inBlock = false;
    while (std::getline(readme, line))
    {
        if (line.rfind("#", 0) == 0)
        {
            if (inSection)
                break;
            inSection = line == heading;
            continue;
        }
        if (!inSection)
            continue;
        const bool code = line.rfind("    ", 0) == 0;
        if (code && !inBlock)
            blocks.emplace_back();
        if (code)
            blocks.back() += line.substr(4) + "\n";
        inBlock = code || (inBlock && line.empty());
    }
    return blocks;
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class InternalUserReadme : public LogonInterop
{
protected:
    // The README's text for this machine: its program, the test's account, password file and folders.
    std::string ForThisMachine(std::string text)
    {
        text = Replace(text, "build/Dravik/Server/dravikconfig", DRAVIKCONFIG_PROGRAM);
        text = Replace(text, "dravikrun-password.txt", (m_folder / "password.txt").string());
        text = Replace(text, "dravikrun", m_account->Name());
        text = Replace(text, "/srv/ann", (m_folder / "ann").string());
        return Replace(text, "/opt/dravik", (m_folder / "other-install").string());
    }

    // The lines of the text without those that start with one of the words.
    static std::string Without(const std::string& text, const std::vector<std::string>& words)
    {
        std::istringstream lines(text);
        std::string kept;
        std::string line;
        while (std::getline(lines, line))
        {
            bool dropped = false;
            for (const std::string& word : words)
                dropped = dropped || line.rfind(word, 0) == 0;
            if (!dropped)
                kept += line + "\n";
        }
        return kept;
    }

    CommandRun Bash(const std::string& script, const std::string& environment = "")
    {
        const std::string file = (m_folder / "steps.sh").string();
        std::ofstream(file) << "set -e\ncd " << m_folder.string() << "\n" << script;
        return RunCommand(environment + " bash " + file + " 2>&1");
    }

    // An OpenSSH client ("sftp -b <batch>", or ssh with its options) as the internal user "ann", its password answered by
    // SSH_ASKPASS; the words come after the host for ssh.
    CommandRun AsAnn(const std::string& client, const std::string& password, const std::string& batch,
                     const std::string& words = "")
    {
        const std::string askpass = (m_folder / "askpass.sh").string();
        std::ofstream(askpass) << "#!/bin/sh\necho \"" << password << "\"\n";
        chmod(askpass.c_str(), 0755);
        const std::string file = (m_folder / "batch").string();
        std::ofstream(file) << batch;
        const bool sftp = client == "sftp";
        return RunCommand("SSH_ASKPASS=" + askpass + " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 setsid " + client +
                          " -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                          "-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 -o BatchMode=no " +
                          (sftp ? "-P " : "-p ") + std::to_string(m_port) + (sftp ? " -b " + file : "") +
                          " ann@127.0.0.1 " + words + " 2>&1");
    }
};
}

TEST_F(InternalUserReadme, TheStepsMakeAnInternalUserConfinedToItsVirtualRoot)
{
    // The files the tool's save names by default lie in the installation, here the test server's own folder.
    SetConfigString("Main Directory", m_server.ProgramFolder(), "Install");
    const std::vector<std::string> blocks = ReadmeBlocks("### An internal user confined to its virtual root");
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_NE(blocks[0].find("sftp deny <Unrestricted> ann\n"), std::string::npos) << blocks[0];

    // Before the steps the database is off, and the tool says what to do.
    const std::string early = (m_folder / "early.txt").string();
    std::ofstream(early) << "user add ann Orchard-Gate-7\nsave\n";
    const CommandRun refused = RunCommand(std::string(DRAVIKCONFIG_PROGRAM) + " exec " + early + " 2>&1");
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.output.find("The internal user database is off: turn it on with 'database enable', and name "
                                  "the local account its users run as with 'database account <local account>', "
                                  "before using its users and groups."),
              std::string::npos)
        << refused.output;

    // The account is the test's own (made with its password); everything else runs as the README has it.
    std::ofstream(m_folder / "password.txt") << m_account->Password() << "\n";
    const CommandRun steps = Bash(ForThisMachine(Without(blocks[0], {"useradd "})));
    ASSERT_EQ(steps.status, 0) << steps.output;
    EXPECT_NE(steps.output.find("<Unrestricted> *\n  deny <internal>\\ann\n  allow Everyone\n"), std::string::npos)
        << steps.output;
    std::ofstream(m_folder / "ann" / "inside.txt") << "in the root\n";
    std::ofstream(m_folder / "secret.txt") << "outside the root\n";

    StartServer();
    const std::string got = (m_folder / "got").string();
    fs::create_directories(got);
    const CommandRun sftp = AsAnn("sftp", "Orchard-Gate-7",
                                  "ls -1 /\nget /Ann/inside.txt " + got + "/inside.txt\n-get /Ann/../secret.txt " + got +
                                      "/up.txt\n-get /secret.txt " + got + "/root.txt\n-get " +
                                      (m_folder / "secret.txt").string() + " " + got + "/path.txt\n");
    ASSERT_EQ(sftp.status, 0) << sftp.output << Log();
    const size_t listed = sftp.output.find("sftp> ls -1 /\n");
    ASSERT_NE(listed, std::string::npos) << sftp.output;
    EXPECT_EQ(sftp.output.substr(listed, sftp.output.find("sftp>", listed + 1) - listed), "sftp> ls -1 /\n/Ann\n")
        << sftp.output;
    std::ifstream inside(got + "/inside.txt");
    std::string line;
    std::getline(inside, line);
    EXPECT_EQ(line, "in the root") << sftp.output;
    for (const char* name : {"up.txt", "root.txt", "path.txt"})
        EXPECT_FALSE(fs::exists(got + "/" + name)) << name << "\n" << sftp.output;
    EXPECT_NE(AsAnn("sftp", "not the password", "ls /\n").status, 0);
    // Kept to file transfer: no command runs.
    const CommandRun command = AsAnn("ssh -v", "Orchard-Gate-7", "", "cat " + (m_folder / "secret.txt").string());
    EXPECT_NE(command.output.find("Authenticated to 127.0.0.1"), std::string::npos) << command.output;
    EXPECT_NE(command.status, 0) << command.output;
    EXPECT_EQ(command.output.find("outside the root"), std::string::npos) << command.output;

    // The export, and its import into a fresh system root installed elsewhere, where no database file is yet.
    const std::string fresh = (m_folder / "fresh-root").string();
    fs::create_directories(fresh);
    fs::create_directories(m_folder / "other-install");
    const std::string moving = ForThisMachine(blocks[1]);
    const size_t importAt = moving.find(std::string(DRAVIKCONFIG_PROGRAM) + " --install-dir");
    ASSERT_NE(importAt, std::string::npos) << moving;
    const CommandRun exported = Bash(moving.substr(0, importAt));
    ASSERT_EQ(exported.status, 0) << exported.output;
    const CommandRun imported = Bash(moving.substr(importAt), "DRAVIK_SYSTEM_ROOT=" + fresh);
    ASSERT_EQ(imported.status, 0) << imported.output;
    const std::string check = (m_folder / "check.txt").string();
    std::ofstream(check) << "database show\nuser list\nsftp list\n";
    const CommandRun there =
        RunCommand("DRAVIK_SYSTEM_ROOT=" + fresh + " " + DRAVIKCONFIG_PROGRAM + " exec " + check + " 2>&1");
    ASSERT_EQ(there.status, 0) << there.output;
    EXPECT_NE(there.output.find("Enable User Database: on\nUser Database File: " +
                                (m_folder / "other-install" / "userdb.txt").string() +
                                "\nUser Database Local User Name: " + m_account->Name() +
                                "\nUser Database Local User Password: stored\n"),
              std::string::npos)
        << there.output;
    EXPECT_NE(there.output.find("ann - <none> - <none>"), std::string::npos) << there.output;
    EXPECT_NE(there.output.find("Ann " + (m_folder / "ann").string() + "\n  allow <internal>\\ann\n"),
              std::string::npos)
        << there.output;
}
