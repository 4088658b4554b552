#include "DomainController.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int Shell(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::array<char, 4096> buffer {};
    size_t read;
    while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), read);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool PortAnswers(const std::string& address, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return answered;
}
}

namespace
{
// The controllers listen on fixed addresses: test processes that run side by side take turns, each holding the
// lock from its first controller's making to its last one's end. The lock is the machine's, not the build tree's:
// the suites of two trees (the normal and the sanitizer build) may run at once.
int g_controllers = 0;
int g_turn = -1;

void TakeTurn()
{
    if (g_controllers++ > 0)
        return;
    g_turn = open("/tmp/dravik-test-domain-controllers.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (g_turn >= 0)
        while (flock(g_turn, LOCK_EX) != 0 && errno == EINTR)
        {
        }
}

void EndTurn()
{
    if (--g_controllers > 0 || g_turn < 0)
        return;
    close(g_turn);
    g_turn = -1;
}
}

bool DomainController::Available()
{
    return geteuid() == 0 && access("/usr/sbin/samba", X_OK) == 0 && access("/usr/bin/samba-tool", X_OK) == 0 &&
           access("/usr/bin/ldbmodify", X_OK) == 0;
}

fs::path DomainController::Provisioned(std::string& error)
{
    const fs::path folder = DRAVIK_DOMAIN_FOLDER;
    // Written by the provisioning script last; its name is the script's version.
    const fs::path done = folder / "provisioned.2";
    // Once seen, never looked for again: a test asks while it impersonates a domain account, which may not enter
    // the build tree (cloned in root's home folder).
    static bool seen = false;
    if (seen || fs::exists(done))
    {
        seen = true;
        return folder;
    }
    // Provisioning runs a controller on the fixed address, so it takes the machine's turn first, as a controller
    // does (always the turn before the folder's lock). Test processes run side by side: one provisions while the
    // others wait on the lock.
    TakeTurn();
    fs::create_directories(folder.parent_path());
    const int lock = open((folder.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        error = "cannot lock the domain's folder";
    std::string output;
    if (error.empty() && !fs::exists(done) &&
        Shell(std::string(DRAVIK_DOMAIN_SCRIPT) + " provision " + Quoted(folder.string()), output) != 0)
        error = "provisioning failed: " + output + ReadFile(folder / "provision.log");
    if (lock >= 0)
        close(lock);
    EndTurn();
    seen = error.empty();
    return seen ? folder : fs::path();
}

std::string DomainController::DomainSid(std::string& error)
{
    const fs::path folder = Provisioned(error);
    if (folder.empty())
        return {};
    const std::string log = ReadFile(folder / "provision.log");
    const size_t at = log.find("DOMAIN SID:");
    if (at == std::string::npos)
    {
        error = "no domain SID in the provisioning log";
        return {};
    }
    std::stringstream rest(log.substr(at + 11));
    std::string sid;
    rest >> sid;
    return sid;
}

unsigned DomainController::Rid(const std::string& account)
{
    std::string error;
    const fs::path folder = Provisioned(error);
    std::string output;
    if (folder.empty() || Shell("/usr/bin/ldbsearch -H " + Quoted((folder / "private/sam.ldb").string()) +
                                    " " + Quoted("(sAMAccountName=" + account + ")") + " objectSid",
                                output) != 0)
        return 0;
    const size_t at = output.find("objectSid: S-1-5-21-");
    if (at == std::string::npos)
        return 0;
    const std::string sid = output.substr(at + 11, output.find('\n', at) - at - 11);
    return static_cast<unsigned>(std::stoul(sid.substr(sid.find_last_of('-') + 1)));
}

fs::path DomainController::CertificateAuthority()
{
    return fs::path(DRAVIK_DOMAIN_FOLDER) / "private/tls/test-ca.pem";
}

std::string DomainController::UserDn(const std::string& user)
{
    // The accounts are made with a given name (the account's, capitalised) and the surname "Test".
    std::string given = user;
    if (!given.empty() && given[0] >= 'a' && given[0] <= 'z')
        given[0] = static_cast<char>(given[0] - 'a' + 'A');
    return "CN=" + given + " Test,CN=Users,DC=draviktest,DC=lan";
}

DomainController::DomainController(const fs::path& folder, const std::string& name)
    : m_folder(folder), m_name(name), m_address(name == "dc2" ? "127.0.0.3" : "127.0.0.2")
{
    TakeTurn();
    std::string error;
    const fs::path from = Provisioned(error);
    if (from.empty())
        return;
    std::string output;
    Shell(std::string(DRAVIK_DOMAIN_SCRIPT) + " instance " + Quoted(from.string()) + " " + Quoted(folder.string()) +
              " " + m_address + " " + name,
          output);
}

DomainController::~DomainController()
{
    Stop();
    EndTurn();
}

bool DomainController::Start(std::string& error)
{
    if (!fs::exists(m_folder / "etc/smb.conf"))
    {
        error = "the domain could not be copied (provisioning failed?)";
        return false;
    }
    if (PortAnswers(m_address, 636))
    {
        error = "another program listens on " + m_address + ":636";
        return false;
    }
    const std::string config = (m_folder / "etc/smb.conf").string();
    const std::string out = (m_folder / "samba.out").string();
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0)
        {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        setpgid(0, 0);
        // The controller ends with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Its authentication audit names the account of every bind, for the tests that check who read.
        execl("/usr/sbin/samba", "samba", "-i", "-M", "single", "-s", config.c_str(), "--option=log level=1 auth_audit:3",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0)
    {
        error = "fork failed";
        return false;
    }
    m_pid = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Its directory and its DNS (where the domain's controllers are found) both answer.
    while (!PortAnswers(m_address, 636) || !PortAnswers(m_address, 53))
    {
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_pid = -1;
            error = "the controller ended: " + ReadFile(out);
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline)
        {
            Stop();
            error = "the controller did not answer within a minute: " + ReadFile(out);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

void DomainController::Stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    m_pid = -1;
}

std::string DomainController::Modify(const std::string& ldif) const
{
    const fs::path file = m_folder / "change.ldif";
    std::ofstream(file) << ldif;
    std::string output;
    if (Shell("/usr/bin/ldbmodify -H " + Quoted((m_folder / "private/sam.ldb").string()) + " " +
                  Quoted(file.string()),
              output) == 0)
        return {};
    return output.empty() ? "ldbmodify failed" : output;
}

std::string DomainController::Log() const
{
    return ReadFile(m_folder / "samba.out") + ReadFile(m_folder / "log.samba");
}
