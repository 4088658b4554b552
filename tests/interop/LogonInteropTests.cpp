// Logons against the real service program with real clients (OpenSSH with SSH_ASKPASS, plink, paramiko,
// asyncssh) and a throwaway account behind a private PAM service: passwords, a password that must change, keys
// from the key folder, the banner, the retry limit and the autosave of a new key.

#include "DravikProcess.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

struct CommandRun
{
    int status = -1;
    std::string output;
};

CommandRun RunCommand(const std::string& command)
{
    CommandRun run;
    run.status = RunShell(command, run.output);
    return run;
}

// The service program in the console emulator on a loopback port of its own, with the settings of the test.
class LogonInterop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestAccount::Available())
            GTEST_SKIP() << "needs root and the account tools";
        m_pam = std::make_unique<TestPamService>();
        m_account = std::make_unique<TestAccount>();
        ASSERT_TRUE(m_account->Made());
        m_folder = fs::path(TestSystemRoot()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_folder);
        fs::permissions(TestSystemRoot(), fs::perms(0711));
        fs::permissions(m_folder, fs::perms(01777));
        SetConfigString("Public Key Folder", m_folder.string() + "/keys/%USER%");
    }

    void StartServer()
    {
        m_server.Start();
        ASSERT_TRUE(m_server.WaitForOutput("has started")) << m_server.Output();
        m_port = m_server.Port();
    }

    // The host key's MD5 fingerprint as the server printed it, for plink.
    std::string HostKeyFingerprint()
    {
        const std::string output = m_server.Output();
        const std::string marker = "The MD5 fingerprint for the host key";
        const size_t line = output.find(marker);
        const size_t at = output.find(" is ", line);
        return line == std::string::npos ? std::string() : output.substr(at + 4, 47);
    }

    std::string Log() { return m_server.Output(); }

    // An OpenSSH client that answers the password prompt with the text (SSH_ASKPASS forced).
    std::string Ssh(const std::string& options, const std::string& password = {})
    {
        const std::string askpass = (m_folder / "askpass.sh").string();
        std::ofstream(askpass) << "#!/bin/sh\necho \"" << password << "\"\n";
        chmod(askpass.c_str(), 0755);
        return "SSH_ASKPASS=" + askpass + " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 setsid ssh -v -F /dev/null " +
               "-o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o ConnectTimeout=10 " +
               "-o IdentitiesOnly=yes -p " + std::to_string(m_port) + " " + options + " " + m_account->Name() +
               "@127.0.0.1 true";
    }

    // A paramiko password logon: "ok" or the exception's name.
    std::string Paramiko(const std::string& password)
    {
        const std::string script = (m_folder / "password_logon.py").string();
        std::ofstream(script) << "import sys, paramiko\n"
                                 "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                                 "t.start_client(timeout=10)\n"
                                 "try:\n"
                                 "    t.auth_password(sys.argv[2], sys.argv[3])\n"
                                 "    print('ok' if t.is_authenticated() else 'not authenticated')\n"
                                 "except Exception as e:\n"
                                 "    print(type(e).__name__)\n"
                                 "t.close()\n";
        return RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + m_account->Name() +
                          " \"" + password + "\"")
            .output;
    }

    std::string MakeKey(const std::string& name, const std::string& type, int bits)
    {
        const std::string path = (m_folder / name).string();
        RunCommand("ssh-keygen -q -t " + type + (bits > 0 ? " -b " + std::to_string(bits) : "") + " -N \"\" -f " +
                   path);
        return path;
    }

    void Authorize(const std::string& key)
    {
        const fs::path keys = m_folder / "keys" / m_account->Name();
        fs::create_directories(keys);
        fs::copy_file(key + ".pub", keys / (fs::path(key).filename().string() + ".pub"),
                      fs::copy_options::overwrite_existing);
    }

    std::unique_ptr<TestPamService> m_pam;
    std::unique_ptr<TestAccount> m_account;
    DravikProcess m_server;
    fs::path m_folder;
    int m_port = 0;
};

TEST_F(LogonInterop, PasswordLogonsWithOpenSshPlinkAndParamiko)
{
    StartServer();
    const CommandRun ssh = RunCommand(Ssh("-o PreferredAuthentications=password", m_account->Password()));
    EXPECT_NE(ssh.output.find("Authenticated to 127.0.0.1"), std::string::npos) << ssh.output;

    const CommandRun plink = RunCommand("plink -v -ssh -batch -P " + std::to_string(m_port) + " -l " + m_account->Name() +
                                 " -pw \"" + m_account->Password() + "\" -hostkey " + HostKeyFingerprint() +
                                 " 127.0.0.1 true");
    EXPECT_NE(plink.output.find("Access granted"), std::string::npos) << plink.output;

    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    EXPECT_EQ(Paramiko("not the password"), "AuthenticationException\n");
    ASSERT_TRUE(m_account->Lock());
    EXPECT_EQ(Paramiko(m_account->Password()), "AuthenticationException\n");
    EXPECT_NE(Log().find("password for user"), std::string::npos);
}

TEST_F(LogonInterop, AsyncsshChangesAPasswordThatMustChange)
{
    ASSERT_TRUE(m_account->ForcePasswordChange());
    StartServer();
    const std::string script = (m_folder / "change.py").string();
    std::ofstream(script) << "import asyncio, sys, asyncssh\n"
                             "class Client(asyncssh.SSHClient):\n"
                             "    def password_change_requested(self, prompt, lang):\n"
                             "        print('asked:', prompt)\n"
                             "        return sys.argv[3], 'Quartz-Lantern-93'\n"
                             "async def main():\n"
                             "    conn, _ = await asyncssh.create_connection(Client, '127.0.0.1', int(sys.argv[1]),\n"
                             "        username=sys.argv[2], password=sys.argv[3], known_hosts=None,\n"
                             "        client_keys=None, preferred_auth='password')\n"
                             "    print('in')\n"
                             "    conn.close()\n"
                             "asyncio.run(main())\n";
    const CommandRun change = RunCommand("/usr/bin/python3 -W ignore " + script + " " + std::to_string(m_port) + " " +
                                  m_account->Name() + " \"" + m_account->Password() + "\"");
    EXPECT_NE(change.output.find("asked:"), std::string::npos) << change.output;
    EXPECT_NE(change.output.find("in\n"), std::string::npos) << change.output;
    EXPECT_EQ(Paramiko("Quartz-Lantern-93"), "ok\n");
    EXPECT_EQ(Paramiko(m_account->Password()), "AuthenticationException\n");
}

TEST_F(LogonInterop, KeysFromTheKeyFolderLogOn)
{
    struct KeyCase
    {
        const char* name;
        const char* type;
        int bits;
        const char* algorithms;
    };
    std::vector<KeyCase> cases = {{"ecdsa256", "ecdsa", 256, "ecdsa-sha2-nistp256"},
                                  {"ecdsa384", "ecdsa", 384, "ecdsa-sha2-nistp384"},
                                  {"ecdsa521", "ecdsa", 521, "ecdsa-sha2-nistp521"},
                                  {"rsa512", "rsa", 2048, "rsa-sha2-512"},
                                  {"rsa256", "rsa", 2048, "rsa-sha2-256"},
                                  {"rsa1", "rsa", 2048, "ssh-rsa"}};
    for (const KeyCase& key : cases)
        Authorize(MakeKey(key.name, key.type, key.bits));
    const std::string stranger = MakeKey("stranger", "ecdsa", 256);
    const std::string ed25519 = MakeKey("ed25519", "ed25519", 0);
    Authorize(ed25519);
    // An RSA key with public exponent 3 is refused while "Reject RSA Public Keys With Exponent 3" is on (its
    // default).
    const std::string exponent3 = (m_folder / "exponent3").string();
    RunCommand("openssl genrsa -3 -traditional -out " + exponent3 + " 2048 && chmod 600 " + exponent3 +
               " && ssh-keygen -y -f " + exponent3 + " > " + exponent3 + ".pub");
    Authorize(exponent3);
    StartServer();
    for (const KeyCase& key : cases)
    {
        SCOPED_TRACE(key.algorithms);
        const CommandRun run = RunCommand(Ssh("-o PreferredAuthentications=publickey -o PubkeyAcceptedAlgorithms=" +
                                       std::string(key.algorithms) + " -i " + (m_folder / key.name).string()));
        EXPECT_NE(run.output.find("Server accepts key"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Authenticated to 127.0.0.1"), std::string::npos) << run.output;
    }
    for (const std::string& refused : {stranger, ed25519, exponent3})
    {
        const CommandRun run = RunCommand(Ssh("-o PreferredAuthentications=publickey -o NumberOfPasswordPrompts=0 -i " +
                                       refused));
        EXPECT_EQ(run.output.find("Authenticated to"), std::string::npos) << run.output;
    }
    EXPECT_NE(Log().find("has been rejected because it has an exponent of three"), std::string::npos) << Log();
}

TEST_F(LogonInterop, TheBannerReachesTwoClientsAtOnce)
{
    const std::string banner = (m_folder / "banner.txt").string();
    std::ofstream(banner) << "Authorised use only\nSecond line\n";
    SetConfigDword("Enable Authentication Banner", 1);
    SetConfigString("Authentication Banner Path", banner);
    StartServer();
    const std::string line = Ssh("-o PreferredAuthentications=password", m_account->Password());
    const CommandRun both = RunCommand("(" + line + " > " + m_folder.string() + "/one.out 2>&1 & " + line + " > " +
                                m_folder.string() + "/two.out 2>&1; wait)");
    for (const char* name : {"one.out", "two.out"})
    {
        std::ifstream file(m_folder / name);
        const std::string output(std::istreambuf_iterator<char>(file), {});
        EXPECT_NE(output.find("Authorised use only"), std::string::npos) << output;
    }
}

TEST_F(LogonInterop, TheThirdFailureEndsTheConnection)
{
    SetConfigDword("Limit Authentication Retries", 1);
    SetConfigDword("Maximum Authentication Retries", 3);
    StartServer();
    const CommandRun run = RunCommand(Ssh("-o PreferredAuthentications=password -o NumberOfPasswordPrompts=5", "wrong"));
    EXPECT_NE(run.output.find("Maximum authentication retries"), std::string::npos) << run.output;
    EXPECT_NE(Log().find("Maximum authentication retries for user"), std::string::npos);
}

TEST_F(LogonInterop, AKeyIsAutosavedOnceThePasswordFollows)
{
    SetConfigMultiString("Authentications Required", {"publickey"});
    SetConfigDword("Allow automatic public key saving", 1);
    const std::string key = MakeKey("newkey", "ecdsa", 256);
    StartServer();
    const CommandRun run = RunCommand(Ssh("-o PreferredAuthentications=publickey,password -i " + key,
                                   m_account->Password()));
    EXPECT_NE(run.output.find("with partial success"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Authenticated to 127.0.0.1"), std::string::npos) << run.output;
    const fs::path keys = m_folder / "keys" / m_account->Name();
    ASSERT_TRUE(fs::exists(keys)) << Log();
    int saved = 0;
    for (const auto& entry : fs::directory_iterator(keys))
    {
        struct stat info {};
        stat(entry.path().c_str(), &info);
        EXPECT_EQ(info.st_uid, m_account->Uid());
        EXPECT_EQ(entry.path().extension(), ".pub");
        ++saved;
    }
    EXPECT_EQ(saved, 1);
}

TEST_F(LogonInterop, AnAccountTheToolDeniesLoginIsRefused)
{
    StartServer();
    ASSERT_TRUE(m_server.WaitForOutput("configuration has been changed")) << Log();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    const int before = m_server.CountInOutput("configuration has been changed");
    const std::string commands = (m_folder / "deny.txt").string();
    std::ofstream(commands) << "acl add " << m_account->Name() << " deny login\nsave\n";
    const CommandRun tool = RunCommand(std::string(DRAVIKCONFIG_PROGRAM) + " exec " + commands);
    ASSERT_EQ(tool.status, 0) << tool.output;
    ASSERT_TRUE(m_server.WaitForOutput("configuration has been changed", before + 1)) << Log();
    EXPECT_NE(Paramiko(m_account->Password()), "ok\n");
    EXPECT_TRUE(m_server.WaitForOutput("Login access denied for user")) << Log();
    const CommandRun ssh = RunCommand(Ssh("-o PreferredAuthentications=password", m_account->Password()));
    EXPECT_EQ(ssh.output.find("Authenticated to 127.0.0.1"), std::string::npos) << ssh.output;
}
}
