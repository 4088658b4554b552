// Logons against the real service program with real clients (OpenSSH with SSH_ASKPASS, plink, paramiko,
// asyncssh) and a throwaway account behind a private PAM service: passwords, a password that must change, keys
// from the key folder, the banner, the retry limit and the autosave of a new key.

#include "LogonInteropFixture.h"

#include <sstream>
#include <vector>

namespace
{
// Checks password, key, banner, retry and account-rule logons by running outside clients against a
// server started for the test, and judges them by the text in the clients' output and the server's
// log. A test sets its configuration, keys and account state first and then calls StartServer,
// which fills in the port. Ssh and the Python command lines read that port, so they are built only
// after the start. Ssh also rewrites one askpass script in the test's folder at each call, so the
// password given last is the one that clients started afterwards will answer with.
TEST_F(LogonInterop, PasswordLogonsWithOpenSshPlinkAndParamiko)
{
    StartServer();
    const CommandRun ssh = RunCommand(Ssh("-o PreferredAuthentications=password", m_account->Password()));
    EXPECT_NE(ssh.output.find("Authenticated to 127.0.0.1"), std::string::npos) << ssh.output;

    // With -batch plink asks nothing, so an unknown host key would end the run; the fingerprint
    // the server printed is passed instead. Its 47 characters are 16 hex pairs and 15 colons.
    const CommandRun plink = RunCommand("plink -v -ssh -batch -P " + std::to_string(m_port) + " -l " + m_account->Name() +
                                 " -pw \"" + m_account->Password() + "\" -hostkey " + HostKeyFingerprint() +
                                 " 127.0.0.1 true");
    EXPECT_NE(plink.output.find("Access granted"), std::string::npos) << plink.output;

    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    EXPECT_EQ(Paramiko("not the password"), "AuthenticationException\n");
    // The lock has to come after the successful logons: the same password gave "ok" a moment ago,
    // so the refusal that follows can only be due to the account's new state.
    ASSERT_TRUE(m_account->Lock());
    EXPECT_EQ(Paramiko(m_account->Password()), "AuthenticationException\n");
    EXPECT_NE(Log().find("password for user"), std::string::npos);
}

TEST_F(LogonInterop, ParamikoTriesAgainOnTheSameConnection)
{
    StartServer();
    // Each of paramiko's attempts asks for the authentication service anew.
    const std::string script = (m_folder / "retry.py").string();
    // One Transport carries all three attempts. Only AuthenticationException is caught, so a
    // connection the server closed after a refusal would raise something else, end the script
    // early and leave "ok" unprinted.
    std::ofstream(script) << "import sys, paramiko\n"
                             "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                             "t.start_client(timeout=10)\n"
                             "for password in ('wrong', 'also wrong', sys.argv[3]):\n"
                             "    try:\n"
                             "        t.auth_password(sys.argv[2], password)\n"
                             "    except paramiko.AuthenticationException:\n"
                             "        print('refused')\n"
                             "print('ok' if t.is_authenticated() else 'not authenticated')\n"
                             "t.close()\n";
    const CommandRun run = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " +
                                      m_account->Name() + " \"" + m_account->Password() + "\"");
    EXPECT_EQ(run.output, "refused\nrefused\nok\n") << Log();
}

// With a waiver of 3, two simultaneous logons must bring the count to 2, the third to 3, and the
// fourth must fail. Were one of the simultaneous logons lost from the count, the fourth would
// still get in on its password alone.
TEST_F(LogonInterop, TwoWaiverLogonsAtOnceBothCount)
{
    SetConfigMultiString("Authentications Required", {"publickey"});
    SetConfigDword("Allow Password Only", 1);
    SetConfigDword("Maximum Password Only Attempts", 3);
    StartServer();
    // The line is built once and run four times, so the askpass script is not rewritten while one
    // of the clients may be reading it.
    const std::string line = Ssh("-o PreferredAuthentications=password", m_account->Password());
    const std::string one = (m_folder / "one.out").string();
    const std::string two = (m_folder / "two.out").string();
    // The first client runs in the background while the second starts; wait holds the shell until
    // both are done, so both files are complete when they are read. Each client has its own file
    // so that their verbose lines do not mix.
    RunCommand("(" + line + " > " + one + " 2>&1 & " + line + " > " + two + " 2>&1; wait)");
    for (const std::string& path : {one, two})
    {
        std::ifstream file(path);
        const std::string output(std::istreambuf_iterator<char>(file), {});
        EXPECT_NE(output.find("Authenticated to 127.0.0.1"), std::string::npos) << output;
    }
    // The third logon uses the last of the waiver; after it the key is required.
    EXPECT_NE(RunCommand(line).output.find("Authenticated to 127.0.0.1"), std::string::npos);
    const CommandRun fourth = RunCommand(line);
    // The password is still right, so the server accepts it as one step and asks for more. Both
    // checks are needed: the first shows the password was not simply refused, the second that it
    // no longer suffices.
    EXPECT_NE(fourth.output.find("with partial success"), std::string::npos) << fourth.output;
    EXPECT_EQ(fourth.output.find("Authenticated to 127.0.0.1"), std::string::npos) << fourth.output;
}

TEST_F(LogonInterop, AnotherUserNameDropsTheFirstUsersSubconfiguration)
{
    // The first account's subconfiguration would shut this client out once it is logged on.
    TestAccount first;
    ASSERT_TRUE(first.Made());
    const std::string file = (m_folder / "first.xml").string();
    // The filter denies the very address the clients come from, so a rule left over from the first
    // account would hit the second account's logon.
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Dravik Version=\"4.1\">\n"
                           "  <ConnectionFilterTableV2 Type=\"array\"><Item Type=\"string\">I,deny,127.0.0.1,0</Item>"
                           "</ConnectionFilterTableV2>\n</Dravik>\n";
    SetConfigString("Path", file, "Subconfiguration User Map\\Subconfig[0]");
    // Only the first account is mapped to this subconfiguration; the second never has a reason of
    // its own to load it.
    SetConfigMultiString("Users", {first.Name() + ",allow,use"}, "Subconfiguration User Map\\Subconfig[0]");
    // Two required methods keep the first account's logon unfinished after its password. With the
    // password alone enough, the connection would be logged on before the name could change.
    SetConfigMultiString("Authentications Required", {"password", "publickey"});
    const std::string key = (m_folder / "second").string();
    RunCommand("ssh-keygen -q -m PEM -t ecdsa -b 256 -N \"\" -f " + key);
    Authorize(key);
    StartServer();
    const std::string script = (m_folder / "switch.py").string();
    // The auth calls return the methods still wanted, and an empty list once the logon is
    // complete. The pause before is_active gives the server time to drop the connection if the
    // filter applies, since a drop may come only after the logon has succeeded.
    std::ofstream(script) << "import sys, time, paramiko\n"
                             "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                             "t.start_client(timeout=10)\n"
                             "print(t.auth_password(sys.argv[2], sys.argv[3]))\n"
                             "print(t.auth_password(sys.argv[4], sys.argv[5]))\n"
                             "print(t.auth_publickey(sys.argv[4], paramiko.ECDSAKey.from_private_key_file(sys.argv[6])))\n"
                             "time.sleep(1)\n"
                             "print('up' if t.is_active() else 'down')\n"
                             "t.close()\n";
    const CommandRun run = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + first.Name() +
                                      " \"" + first.Password() + "\" " + m_account->Name() + " \"" +
                                      m_account->Password() + "\" " + key);
    // Each password leaves "publickey" outstanding, the second account's key leaves nothing, and
    // the connection is still up a second later.
    EXPECT_EQ(run.output, "['publickey']\n['publickey']\n[]\nup\n") << Log();
    // Without this the test would also pass if the map had never matched the first account and
    // there had been nothing to drop.
    EXPECT_NE(Log().find("Loading user/group subconfig '" + file + "'"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Connection filtered by subconfiguration"), std::string::npos) << Log();
}

TEST_F(LogonInterop, AsyncsshChangesAPasswordThatMustChange)
{
    ASSERT_TRUE(m_account->ForcePasswordChange());
    StartServer();
    const std::string script = (m_folder / "change.py").string();
    // asyncssh calls password_change_requested when the server demands a new password, and sends
    // back the returned pair of old and new. 'in' is printed only after create_connection has
    // returned, which is after the logon is complete. Without client keys and with only the
    // password method preferred, no other way in can hide a failed change.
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
    // Fresh connections show that the change reached the account itself: the new password works
    // and the old one is dead.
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
        // Given to ssh as the only signature algorithm it may use. The three RSA cases have the
        // same type and size and differ only here, and ssh-rsa has to be named because newer
        // clients leave it out by default.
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
    // Never passed to Authorize, so the key folder does not hold it.
    const std::string stranger = MakeKey("stranger", "ecdsa", 256);
    const std::string ed25519 = MakeKey("ed25519", "ed25519", 0);
    // The key is put in the folder although its logon must fail below; its refusal therefore
    // cannot be put down to a missing file. The bit count of 0 makes MakeKey leave out -b, as this
    // type has one fixed size.
    Authorize(ed25519);
    // An RSA key with public exponent 3 is refused while "Reject RSA Public Keys With Exponent 3" is on (its
    // default).
    const std::string exponent3 = (m_folder / "exponent3").string();
    // openssl is used because its -3 option sets the exponent. The chmod matters since ssh ignores
    // a private key that others can read, and ssh-keygen -y derives the .pub file that Authorize
    // copies.
    RunCommand("openssl genrsa -3 -traditional -out " + exponent3 + " 2048 && chmod 600 " + exponent3 +
               " && ssh-keygen -y -f " + exponent3 + " > " + exponent3 + ".pub");
    Authorize(exponent3);
    StartServer();
    for (const KeyCase& key : cases)
    {
        SCOPED_TRACE(key.algorithms);
        const CommandRun run = RunCommand(Ssh("-o PreferredAuthentications=publickey -o PubkeyAcceptedAlgorithms=" +
                                       std::string(key.algorithms) + " -i " + (m_folder / key.name).string()));
        // The server first says it would take the key and then checks the signature; looking for
        // both messages tells a key that was not found from a signature that failed.
        EXPECT_NE(run.output.find("Server accepts key"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Authenticated to 127.0.0.1"), std::string::npos) << run.output;
    }
    for (const std::string& refused : {stranger, ed25519, exponent3})
    {
        // Public key is the only method the client may try, so once the key is refused it has no
        // password to fall back on.
        const CommandRun run = RunCommand(Ssh("-o PreferredAuthentications=publickey -o NumberOfPasswordPrompts=0 -i " +
                                       refused));
        EXPECT_EQ(run.output.find("Authenticated to"), std::string::npos) << run.output;
    }
    // Ties the third refusal to the exponent; a badly made key file would be refused as well, but
    // without this line.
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
    // Both clients connect while the other may still be logging on, so each needs the whole banner
    // for itself.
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
    // The client would go on for five prompts, so an end after three failures is the server's
    // doing. With ssh's usual three prompts the client would stop by itself and prove nothing.
    const CommandRun run = RunCommand(Ssh("-o PreferredAuthentications=password -o NumberOfPasswordPrompts=5", "wrong"));
    EXPECT_NE(run.output.find("Maximum authentication retries"), std::string::npos) << run.output;
    EXPECT_NE(Log().find("Maximum authentication retries for user"), std::string::npos);
}

TEST_F(LogonInterop, AKeyIsAutosavedOnceThePasswordFollows)
{
    SetConfigMultiString("Authentications Required", {"publickey"});
    SetConfigDword("Allow automatic public key saving", 1);
    // The key is made but not authorized, so the server meets it for the first time in this logon.
    const std::string key = MakeKey("newkey", "ecdsa", 256);
    StartServer();
    const CommandRun run = RunCommand(Ssh("-o PreferredAuthentications=publickey,password -i " + key,
                                   m_account->Password()));
    EXPECT_NE(run.output.find("with partial success"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Authenticated to 127.0.0.1"), std::string::npos) << run.output;
    const fs::path keys = m_folder / "keys" / m_account->Name();
    // Nothing in the test creates this folder, so the server must have done it. The check is an
    // ASSERT because directory_iterator throws on a folder that does not exist.
    ASSERT_TRUE(fs::exists(keys)) << Log();
    int saved = 0;
    for (const auto& entry : fs::directory_iterator(keys))
    {
        struct stat info {};
        stat(entry.path().c_str(), &info);
        // The test needs root, yet the saved file must belong to the account whose key it is.
        EXPECT_EQ(info.st_uid, m_account->Uid());
        EXPECT_EQ(entry.path().extension(), ".pub");
        ++saved;
    }
    EXPECT_EQ(saved, 1);
}

TEST_F(LogonInterop, AnAccountTheToolDeniesLoginIsRefused)
{
    // The tool's defaults (the user database file, the host key) name the test's own program folder, not the
    // build tree's, which every test shares.
    SetConfigString("Main Directory", m_server.ProgramFolder(), "Install");
    StartServer();
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    // Shows that the account can log on before the rule exists, so the later refusal is the rule's
    // effect.
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    // Taken before the tool saves, so that waiting for one more reload means the one its change
    // causes. Trying the logon earlier could still meet the old rules.
    const int before = m_server.Reloads();
    const std::string commands = (m_folder / "deny.txt").string();
    std::ofstream(commands) << "acl add " << m_account->Name() << " deny login\nsave\n";
    const CommandRun tool = RunCommand(std::string(DRAVIKCONFIG_PROGRAM) + " exec " + commands);
    ASSERT_EQ(tool.status, 0) << tool.output;
    ASSERT_TRUE(m_server.WaitForReloads(before + 1)) << Log();
    EXPECT_NE(Paramiko(m_account->Password()), "ok\n");
    EXPECT_TRUE(m_server.WaitForOutput("Login access denied for user")) << Log();
    const CommandRun ssh = RunCommand(Ssh("-o PreferredAuthentications=password", m_account->Password()));
    EXPECT_EQ(ssh.output.find("Authenticated to 127.0.0.1"), std::string::npos) << ssh.output;
}
}
