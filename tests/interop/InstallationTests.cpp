// The installation as an administrator makes it: "cmake --install" of this build tree into a folder of his choice,
// the installed server started where it lies, and OpenSSH's client logging on to it. Whatever the installation
// leaves out that the server loads (the logon package, the plug-ins, the primes, the programs it starts) fails a
// logon here.

#include "DravikProcess.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
const char kPassword[] = "Installed-Lantern-58";

class Installation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestAccount::Available())
            GTEST_SKIP() << "needs root and the account tools";
        m_pam = std::make_unique<TestPamService>();
        m_account = std::make_unique<TestAccount>(kPassword);
        ASSERT_TRUE(m_account->Made());
        // The account's programs (the terminal's) run from the installation, inside the system root.
        fs::permissions(TestSystemRoot(), fs::perms(0711));
        m_installed = TestSystemRoot() + "/installed";
        std::string output;
        ASSERT_EQ(RunShell("cmake --install '" DRAVIK_BUILD_TREE "' --prefix '" + m_installed + "'", output), 0)
            << output;
        m_key = TestSystemRoot() + "/key";
        ASSERT_EQ(RunShell("ssh-keygen -q -t ecdsa -N '' -f " + m_key, output), 0) << output;
        // The default key folder: PublicKey/<account> beside the program, the account's own.
        const std::string keys = m_installed + "/PublicKey/" + m_account->Name();
        fs::create_directories(keys);
        fs::copy_file(m_key + ".pub", keys + "/key.pub");
        for (const std::string& path : {keys, keys + "/key.pub"})
            ASSERT_EQ(chown(path.c_str(), m_account->Uid(), m_account->Gid()), 0);
        chmod(keys.c_str(), 0700);
        const std::string askpass = TestSystemRoot() + "/askpass.sh";
        std::ofstream(askpass) << "#!/bin/sh\necho '" << kPassword << "'\n";
        chmod(askpass.c_str(), 0755);
        m_server = std::make_unique<DravikProcess>(m_installed);
        m_server->Start();
        ASSERT_TRUE(m_server->WaitForOutput("has started")) << m_server->Output();
    }

    // OpenSSH's client logging on as the account (or another user, whose password the askpass file then answers)
    // and running the command.
    int Ssh(const std::string& options, const std::string& command, std::string& output, std::string user = "")
    {
        return RunShell("SSH_ASKPASS=" + TestSystemRoot() + "/askpass.sh SSH_ASKPASS_REQUIRE=force DISPLAY=:0 "
                        "TERM=xterm setsid ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                        "-o IdentitiesOnly=yes -o ConnectTimeout=20 -o LogLevel=ERROR -p " +
                            std::to_string(m_server->Port()) + " " + options + " " +
                            (user.empty() ? m_account->Name() : user) + "@127.0.0.1 " + command + " < /dev/null",
                        output);
    }

    std::unique_ptr<TestPamService> m_pam;
    std::unique_ptr<TestAccount> m_account;
    std::string m_installed;
    std::string m_key;
    std::unique_ptr<DravikProcess> m_server;
};
}

// A key logon (the logon package) with each group exchange of the default list (the primes), a password logon with
// a terminal (the program that draws it), and a program the installation holds run as the account.
TEST_F(Installation, TheInstalledServerTakesKeyAndPasswordLogons)
{
    EXPECT_TRUE(m_server->WaitForOutput("Successfully loaded: '" + m_installed + "/primes.txt'")) << m_server->Output();
    std::string output;
    for (const char* exchange : {"diffie-hellman-group-exchange-sha256", "diffie-hellman-group-exchange-sha1"})
    {
        EXPECT_EQ(Ssh("-o PreferredAuthentications=publickey -o IdentityFile=" + m_key + " -o KexAlgorithms=" +
                          exchange,
                      m_installed + "/selfid", output),
                  0)
            << exchange << "\n" << output << m_server->Output();
        EXPECT_NE(output.find(m_account->Name()), std::string::npos) << exchange << "\n" << output;
    }
    EXPECT_EQ(Ssh("-tt -o PreferredAuthentications=password", "/bin/echo on-a-terminal", output), 0)
        << output << m_server->Output();
    EXPECT_NE(output.find("on-a-terminal"), std::string::npos) << output;
    EXPECT_EQ(m_server->Exit(), 0);
}

// The README's move of a configuration, from an installation never registered with "Dravik -install" (no install
// folder recorded: its programs' folder is its own) to another folder: the import takes the folder given, and the
// server started there serves the internal user from the database moved with it.
TEST_F(Installation, AConfigurationMovesFromAFolderNeverRegisteredToAnother)
{
    std::string output;
    const std::string password = TestSystemRoot() + "/account-password.txt";
    std::ofstream(password) << kPassword << "\n";
    const std::string commands = TestSystemRoot() + "/ann.txt";
    std::ofstream(commands) << "database enable\ndatabase account " << m_account->Name()
                            << "\nuser add ann Orchard-Gate-7\nsave\n";
    ASSERT_EQ(RunShell(m_installed + "/dravikconfig exec " + commands + " < " + password, output), 0) << output;
    const std::string file = TestSystemRoot() + "/ann.xml";
    ASSERT_EQ(RunShell(m_installed + "/dravikconfig export --include all " + file, output), 0) << output;
    EXPECT_EQ(m_server->Exit(), 0);

    const std::string other = TestSystemRoot() + "/other-install";
    ASSERT_EQ(RunShell("cmake --install '" DRAVIK_BUILD_TREE "' --prefix '" + other + "'", output), 0) << output;
    ASSERT_EQ(RunShell(other + "/dravikconfig --install-dir " + other + " import --include all " + file, output), 0)
        << output;
    ASSERT_TRUE(fs::exists(other + "/userdb.txt"));
    // The first folder's database is gone: the users come from the moved one.
    fs::rename(m_installed + "/userdb.txt", m_installed + "/userdb.txt.old");
    ASSERT_EQ(RunShell("echo 'database show' | " + other + "/dravikconfig", output), 0) << output;
    EXPECT_NE(output.find("User Database File: " + other + "/userdb.txt\n"), std::string::npos) << output;

    std::ofstream(TestSystemRoot() + "/askpass.sh") << "#!/bin/sh\necho 'Orchard-Gate-7'\n";
    m_server = std::make_unique<DravikProcess>(other);
    m_server->Start();
    ASSERT_TRUE(m_server->WaitForOutput("has started")) << m_server->Output();
    EXPECT_EQ(Ssh("-o PreferredAuthentications=password", "/bin/echo served-here", output, "ann"), 0)
        << output << m_server->Output();
    EXPECT_NE(output.find("served-here"), std::string::npos) << output;
    EXPECT_EQ(m_server->Exit(), 0);
}

// A system root first served from one folder, that folder then removed and the server started from another, as
// after a new clone of the tree: the settings still name the first folder's host key and key folder, which were
// its defaults, so the new server takes its own folder's. It makes its own host key, reads the keys installed
// beside it and takes password and key logons.
TEST_F(Installation, AServerStartedFromAnotherFolderOnceTheFirstIsGoneServesWithItsOwnKeys)
{
    std::string output;
    // A save writes every default into the settings, the first folder's paths among them.
    ASSERT_EQ(RunShell("echo save | " + m_installed + "/dravikconfig", output), 0) << output;
    EXPECT_EQ(m_server->Exit(), 0);
    const std::string other = TestSystemRoot() + "/second-clone";
    ASSERT_EQ(RunShell("cmake --install '" DRAVIK_BUILD_TREE "' --prefix '" + other + "'", output), 0) << output;
    fs::rename(m_installed + "/PublicKey", other + "/PublicKey");
    fs::remove_all(m_installed);

    m_server = std::make_unique<DravikProcess>(other);
    m_server->Start();
    ASSERT_TRUE(m_server->WaitForOutput("has started")) << m_server->Output();
    EXPECT_NE(m_server->Output().find("Generating host key '" + other + "/hostkey'"), std::string::npos)
        << m_server->Output();
    EXPECT_EQ(Ssh("-o PreferredAuthentications=password", "/bin/echo served-here", output), 0)
        << output << m_server->Output();
    EXPECT_NE(output.find("served-here"), std::string::npos) << output;
    EXPECT_EQ(Ssh("-o PreferredAuthentications=publickey -o IdentityFile=" + m_key, "/bin/echo by-key", output), 0)
        << output << m_server->Output();
    EXPECT_TRUE(fs::exists(other + "/Log"));
    EXPECT_EQ(m_server->Exit(), 0);
}

// A host key the administrator named himself is his: once its file is gone, the start fails with a sentence that
// names it and says what to do, and the server listens nowhere.
TEST_F(Installation, AStartWithoutAUsableHostKeyFailsNamingTheKey)
{
    std::string output;
    const std::string chosen = TestSystemRoot() + "/keys/server-key";
    fs::create_directories(TestSystemRoot() + "/keys");
    fs::copy_file(m_installed + "/hostkey", chosen);
    SetConfigMultiString("Host Key Filenames", {chosen});
    EXPECT_EQ(m_server->Exit(), 0);
    fs::remove(chosen);

    m_server->Start();
    ASSERT_TRUE(m_server->WaitForOutput("SERVICE_STOPPED", 1, 30000)) << m_server->Output();
    const std::string console = m_server->Output();
    EXPECT_NE(console.find("The service cannot start: none of its host keys can be used ('" + chosen + "')"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("\"Auto Generate Host Key\""), std::string::npos) << console;
    EXPECT_EQ(console.find("has started"), std::string::npos) << console;
    EXPECT_EQ(ConnectFrom("127.0.0.1", m_server->Port()), -1);
    // The program whose service could not start ends as having failed; started as the run command starts it, with
    // nobody at its console, it ends at once.
    EXPECT_EQ(m_server->Exit(), 255);
    EXPECT_EQ(RunShell("DRAVIK_START_AT_ONCE=1 timeout 30 '" + m_installed + "/Dravik' -emulate < /dev/null", output),
              255)
        << output;
    EXPECT_NE(output.find("none of its host keys can be used ('" + chosen + "')"), std::string::npos) << output;
}
