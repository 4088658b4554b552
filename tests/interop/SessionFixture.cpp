/*
 * Prepares a throwaway logon for a test and drives the server with outside clients. SetUp makes
 * the account, its key and the test's folder; the tests put their settings between it and
 * StartServer, which launches the server and learns its port. The client helpers then build shell
 * command lines from key, port and account name, run them on this machine and hand back status and
 * output. They need StartServer first: until then the port is 0.
 */
#include "SessionFixture.h"

#include "TestSystemRoot.h"

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
CommandResult RunLocal(const std::string& command)
{
    CommandResult result;
    result.status = RunShell(command, result.output);
    return result;
}
}

std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so it closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void SessionInterop::SetUp()
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    // Members are destroyed in reverse order of declaration, so the server goes before the account
    // and the account before its PAM service.
    m_pam = std::make_unique<TestPamService>();
    m_account = std::make_unique<TestAccount>();
    ASSERT_TRUE(m_account->Made());
    m_folder = fs::path(TestSystemRoot()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(m_folder);
    // With 0711 other accounts can pass through the root to a path they know but not list it. The
    // test's folder is open for writing, since programs run as the account create files there; the
    // sticky bit keeps them from removing other owners' files.
    fs::permissions(TestSystemRoot(), fs::perms(0711));
    fs::permissions(m_folder, fs::perms(01777));
    SetConfigString("Public Key Folder", m_folder.string() + "/keys/%USER%");
    m_key = (m_folder / "id_ecdsa").string();
    ASSERT_EQ(RunLocal("ssh-keygen -q -t ecdsa -b 256 -N '' -f " + m_key).status, 0);
    const fs::path keys = m_folder / "keys" / m_account->Name();
    fs::create_directories(keys);
    fs::copy_file(m_key + ".pub", keys / "id_ecdsa.pub");
}

void SessionInterop::StartServer(const std::vector<std::string>& environment)
{
    m_server.Start(environment);
    ASSERT_TRUE(m_server.WaitForOutput("has started")) << m_server.Output();
    m_port = m_server.Port();
}

std::string SessionInterop::SshCommand(const std::string& options, const std::string& remote) const
{
    // The remote part goes in unquoted, so the local shell splits it and ssh joins the words again
    // with spaces. LogLevel=ERROR keeps the notice about a newly added host key out of output that
    // tests compare exactly.
    return "ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o ConnectTimeout=20 "
           "-o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR -i " +
           m_key + " -p " + std::to_string(m_port) + " " + options + " " + m_account->Name() + "@127.0.0.1 " + remote;
}

CommandResult SessionInterop::Ssh(const std::string& remote, const std::string& options) const
{
    return RunLocal(SshCommand(options, remote) + " < /dev/null");
}

// PuTTY's tools gather noise as they start by listing /tmp and reading every process's entries in /proc: a mount
// in /tmp that no longer answers, or a process stuck in one, holds them for good. Only the tests of PuTTY's
// clients run them, each within a time limit.
std::string SessionInterop::PuttyKey() const
{
    // A failed conversion is remembered too, as an empty string, so later calls do not wait for
    // puttygen again.
    if (m_puttyKey)
        return *m_puttyKey;
    const std::string converted = m_key + ".ppk";
    const CommandResult run = RunLocal("timeout -k 5 60 puttygen " + m_key + " -O private -o " + converted);
    if (run.status != 0)
        ADD_FAILURE() << "puttygen ended with status " << run.status << " (124: still running after 60 s)\n"
                      << run.output;
    m_puttyKey = run.status == 0 ? converted : std::string();
    return *m_puttyKey;
}

CommandResult SessionInterop::Plink(const std::string& remote) const
{
    const std::string key = PuttyKey();
    if (key.empty())
        return {-1, "no key for plink"};
    // In batch mode plink cannot ask about an unknown host key, so it is told the fingerprint the
    // server printed.
    return RunLocal("timeout -k 5 120 plink -ssh -batch -P " + std::to_string(m_port) + " -l " + m_account->Name() +
                    " -i " + key + " -hostkey " + const_cast<SessionInterop*>(this)->HostKeyFingerprint() +
                    " 127.0.0.1 " + remote + " < /dev/null");
}

CommandResult SessionInterop::Paramiko(const std::string& body) const
{
    static int scripts = 0;
    const std::string script = (m_folder / ("paramiko-" + std::to_string(++scripts) + ".py")).string();
    // A script stuck for two minutes shows where it waits and ends, so the test fails with what it saw.
    std::ofstream(script) << "import faulthandler, sys, paramiko\n"
                             "faulthandler.dump_traceback_later(120, exit=True)\n"
                             "client = paramiko.SSHClient()\n"
                             "client.set_missing_host_key_policy(paramiko.AutoAddPolicy())\n"
                             "client.connect('127.0.0.1', port=int(sys.argv[1]), username=sys.argv[2],\n"
                             "               key_filename=sys.argv[3], allow_agent=False, look_for_keys=False)\n"
                          << body;
    return RunLocal("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + m_account->Name() + " " + m_key);
}

std::string SessionInterop::HostKeyFingerprint()
{
    const std::string output = m_server.Output();
    const size_t line = output.find("The MD5 fingerprint for the host key");
    const size_t at = output.find(" is ", line);
    // Sixteen bytes as two hex digits each with 15 colons between them make 32 + 15 = 47
    // characters; the 4 skips " is ".
    return line == std::string::npos ? std::string() : output.substr(at + 4, 47);
}

std::string SessionInterop::WriteFile(const std::string& name, const std::string& text, unsigned mode) const
{
    const std::string path = (m_folder / name).string();
    std::ofstream(path, std::ios::binary) << text;
    // The temporary stream has already closed the file, and chmod sets the mode whatever the umask
    // took away.
    chmod(path.c_str(), mode);
    return path;
}
