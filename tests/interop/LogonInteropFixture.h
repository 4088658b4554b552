#pragma once
// The service program in the console emulator on a loopback port of its own, with a throwaway account behind a
// private PAM service, a folder of the test's own under the system root and the clients' command lines.

#include "DravikProcess.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

struct CommandRun
{
    int status = -1;
    std::string output;
};

inline CommandRun RunCommand(const std::string& command)
{
    CommandRun run;
    run.status = RunShell(command, run.output);
    return run;
}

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

    std::string Log() { return m_server.SettledOutput(); }

    // What the server's log files hold (tests in one process share them).
    std::string AllLogFiles() { return LogFilesText(m_server.ProgramFolder() + "/Log"); }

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

    // A paramiko password logon of the account: "ok" or the exception's name.
    std::string Paramiko(const std::string& password) { return ParamikoAs(m_account->Name(), password); }

    std::string ParamikoAs(const std::string& user, const std::string& password)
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
        return RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + user + " \"" + password +
                          "\"")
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
