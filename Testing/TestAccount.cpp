#include "TestAccount.h"
#include "TestSystemRoot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Held while a test changes the account files: a lock every test process takes on one file.
class AccountFilesLock
{
public:
    AccountFilesLock() : m_fd(open("/tmp/dravik-test-accounts.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd >= 0)
            flock(m_fd, LOCK_EX);
    }
    ~AccountFilesLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    AccountFilesLock(const AccountFilesLock&) = delete;
    AccountFilesLock& operator=(const AccountFilesLock&) = delete;

private:
    int m_fd;
};

bool Entry(const std::string& name, passwd& entry, std::vector<char>& buffer)
{
    passwd* found = nullptr;
    buffer.resize(16384);
    return getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

// Each account made has a file here named after it, holding the pid of the test process that made it, so that the
// accounts of a test run that was killed before it could delete them are deleted by a later one.
const char kMakersFolder[] = "/tmp/dravik-test-accounts.d";

bool IsAccountName(const std::string& name)
{
    if (name.size() != 11 || name.compare(0, 3, "dvt") != 0)
        return false;
    return name.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

// The folder of makers' files, made if missing; empty unless it is root's own and no one else's to write.
std::string MakersFolder()
{
    mkdir(kMakersFolder, 0700);
    struct stat status;
    if (lstat(kMakersFolder, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 077) != 0)
        return {};
    return kMakersFolder;
}

std::string Joined(const std::vector<std::string>& folders)
{
    std::string words;
    for (const std::string& folder : folders)
        words += " '" + folder + "'";
    return words;
}

// The shell command that takes the account's entries off the folders; a folder left with no named entry loses the
// mask that the first one added, so that its ACL is the plain mode it was.
std::string PassageRemoval(const std::string& account, const std::vector<std::string>& folders)
{
    if (folders.empty())
        return "true";
    return "for f in" + Joined(folders) + "; do /usr/bin/setfacl -x u:" + account +
           " \"$f\" 2>/dev/null; /usr/bin/getfacl -cp \"$f\" 2>/dev/null | grep -q '^\\(user\\|group\\):[^:]' || "
           "/usr/bin/setfacl -x m:: \"$f\" 2>/dev/null; done; true";
}

void DeleteAccount(const std::string& name)
{
    // The account's programs go with it: a server that a failed test killed leaves its sessions' programs running,
    // and a later account given the same id would meet them as its own. An account that is not there (never made,
    // or deleted by another test process sweeping at the same time) is done with.
    if (ChangeAccounts("if /usr/bin/id -u " + name + "; then /usr/bin/pkill -KILL -u " + name + "; " +
                       PassageRemoval(name, FoldersOnTheWayOthersCannotEnter(DRAVIK_TEST_TREES)) +
                       "; /usr/sbin/userdel -r -f " + name + "; fi"))
        unlink((std::string(kMakersFolder) + "/" + name).c_str());
}

// Deletes the accounts whose making process has gone.
void DeleteAccountsLeftBehind(const std::string& folder)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return;
    std::vector<std::string> left;
    while (const dirent* entry = readdir(listing))
    {
        const std::string name = entry->d_name;
        if (!IsAccountName(name))
            continue;
        std::ifstream record(folder + "/" + name);
        pid_t maker = 0;
        if (record >> maker && maker > 0 && kill(maker, 0) != 0 && errno == ESRCH)
            left.push_back(name);
    }
    closedir(listing);
    for (const std::string& name : left)
        DeleteAccount(name);
}
}

// The tools also refuse while another process holds the account files' own lock, so a refusal is tried again.
bool ChangeAccounts(const std::string& command)
{
    const AccountFilesLock lock;
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::vector<std::string> FoldersOnTheWayOthersCannotEnter(const std::string& trees)
{
    std::vector<std::string> folders;
    std::size_t from = 0;
    while (from <= trees.size())
    {
        const std::size_t end = std::min(trees.find(':', from), trees.size());
        const std::string tree = trees.substr(from, end - from);
        from = end + 1;
        // Each folder from the root down to the tree itself.
        for (std::size_t slash = tree.find('/', 1); !tree.empty(); slash = tree.find('/', slash + 1))
        {
            const std::string folder = tree.substr(0, slash);
            struct stat status;
            if (stat(folder.c_str(), &status) == 0 && (status.st_mode & S_IXOTH) == 0 &&
                std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(folder);
            if (slash == std::string::npos)
                break;
        }
    }
    return folders;
}

FolderPassage::FolderPassage(const std::string& account, const std::string& trees)
    : m_account(account), m_folders(FoldersOnTheWayOthersCannotEnter(trees))
{
    if (m_folders.empty())
    {
        m_opened = true;
        return;
    }
    // Two setfacl at once each rewrite the whole ACL, and one loses the other's entry: they take the account files'
    // turn.
    const AccountFilesLock lock;
    const std::string command = "/usr/bin/setfacl -m u:" + account + ":x" + Joined(m_folders) + " 2>&1";
    std::string output;
    if (FILE* tool = popen(command.c_str(), "r"))
    {
        char buffer[512];
        for (std::size_t read; (read = fread(buffer, 1, sizeof buffer, tool)) > 0;)
            output.append(buffer, read);
        m_opened = pclose(tool) == 0;
    }
    if (!m_opened)
        fprintf(stderr, "The account %s cannot be let through%s (setfacl: %s): clone the tree below folders every "
                        "account may enter.\n", account.c_str(), Joined(m_folders).c_str(), output.c_str());
}

void FolderPassage::Close()
{
    if (m_folders.empty())
        return;
    const AccountFilesLock lock;
    [[maybe_unused]] const int status = std::system(("(" + PassageRemoval(m_account, m_folders) + ") >/dev/null 2>&1").c_str());
    m_folders.clear();
}

bool TestAccount::Available()
{
    return geteuid() == 0 && access("/usr/sbin/useradd", X_OK) == 0 && access("/usr/sbin/chpasswd", X_OK) == 0;
}

TestAccount::TestAccount(std::string password) : m_password(std::move(password))
{
    if (!Available())
        return;
    std::random_device random;
    char name[16];
    snprintf(name, sizeof name, "dvt%08x", static_cast<unsigned>(random()));
    m_name = name;
    const std::string makers = MakersFolder();
    if (!makers.empty())
    {
        DeleteAccountsLeftBehind(makers);
        std::ofstream(makers + "/" + m_name) << getpid() << "\n";
    }
    m_made = ChangeAccounts("/usr/sbin/useradd -m -s /bin/sh " + m_name) && SetPassword(m_password);
    if (m_made)
        m_passage = std::make_unique<FolderPassage>(m_name, DRAVIK_TEST_TREES);
}

TestAccount::~TestAccount()
{
    m_passage.reset();
    if (!m_name.empty() && Available())
        DeleteAccount(m_name);
}

uid_t TestAccount::Uid() const
{
    passwd entry;
    std::vector<char> buffer;
    return Entry(m_name, entry, buffer) ? entry.pw_uid : static_cast<uid_t>(-1);
}

gid_t TestAccount::Gid() const
{
    passwd entry;
    std::vector<char> buffer;
    return Entry(m_name, entry, buffer) ? entry.pw_gid : static_cast<gid_t>(-1);
}

std::string TestAccount::Home() const
{
    passwd entry;
    std::vector<char> buffer;
    return Entry(m_name, entry, buffer) ? entry.pw_dir : std::string();
}

bool TestAccount::SetPassword(const std::string& password)
{
    const AccountFilesLock lock;
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        FILE* tool = popen("/usr/sbin/chpasswd 2>/dev/null", "w");
        if (tool == nullptr)
            return false;
        fprintf(tool, "%s:%s\n", m_name.c_str(), password.c_str());
        if (pclose(tool) == 0)
        {
            m_password = password;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool TestAccount::ForcePasswordChange()
{
    return ChangeAccounts("/usr/bin/chage -d 0 " + m_name);
}

bool TestAccount::Lock()
{
    return ChangeAccounts("/usr/sbin/usermod -L " + m_name);
}

bool TestAccount::RemovePassword()
{
    return ChangeAccounts("/usr/sbin/usermod -p '!' " + m_name);
}

bool TestAccount::ExpireOn(const std::string& day)
{
    return ChangeAccounts("/usr/bin/chage -E " + day + " " + m_name);
}

TestPamService::TestPamService(SessionRecording recording)
    : m_folder(TestSystemRoot() + "/pam.d"), m_log(TestSystemRoot() + "/pam-sessions.log")
{
    mkdir(m_folder.c_str(), 0755);
    if (recording == SessionRecording::On)
    {
        const std::string script = TestSystemRoot() + "/pam-session.sh";
        std::ofstream(script) << "#!/bin/sh\necho \"$PAM_TYPE $PAM_USER\" >> '" << m_log << "'\n";
        chmod(script.c_str(), 0755);
        m_sessionLines = "session optional pam_exec.so quiet " + script + "\n";
    }
    // pam_env sets one variable of its own, so that the logon's PAM environment can be seen.
    std::ofstream(TestSystemRoot() + "/pam-env.conf") << "";
    std::ofstream(TestSystemRoot() + "/pam-environment") << "DRAVIK_PAM_VARIABLE=from-pam\n";
    WriteService();
    setenv("DRAVIK_PAM_CONFDIR", m_folder.c_str(), 1);
}

void TestPamService::WriteService() const
{
    std::ofstream(m_folder + "/dravik") << "auth required pam_unix.so\n"
                                        << "auth optional pam_env.so conffile=" << TestSystemRoot()
                                        << "/pam-env.conf envfile=" << TestSystemRoot() << "/pam-environment\n"
                                        << m_accountLines << "account required pam_unix.so\n"
                                        << "password required pam_unix.so yescrypt\n"
                                        << "session required pam_unix.so\n"
                                        << m_sessionLines;
}

void TestPamService::ReadSessionEnvironmentFrom(const std::string& path)
{
    m_sessionLines += "session optional pam_env.so conffile=" + TestSystemRoot() + "/pam-env.conf envfile=" + path +
                      "\n";
    WriteService();
}

void TestPamService::FailSessionOpenOnceFor(const std::string& path)
{
    const std::string script = TestSystemRoot() + "/pam-fail-once.sh";
    std::ofstream(script) << "#!/bin/sh\n[ \"$PAM_TYPE\" = open_session ] || exit 0\n"
                          << "rm '" << path << "' 2>/dev/null && exit 1\nexit 0\n";
    chmod(script.c_str(), 0755);
    m_sessionLines += "session required pam_exec.so quiet " + script + "\n";
    WriteService();
}

void TestPamService::HoldAccountChecksWhile(const std::string& account, const std::string& path)
{
    const std::string script = TestSystemRoot() + "/pam-hold-" + account + ".sh";
    std::ofstream(script) << "#!/bin/sh\n[ \"$PAM_USER\" = '" << account << "' ] || exit 0\n"
                          << "echo held >> '" << path << ".held'\n"
                          << "while [ -e '" << path << "' ]; do sleep 0.1; done\n";
    chmod(script.c_str(), 0755);
    m_accountLines += "account optional pam_exec.so quiet " + script + "\n";
    WriteService();
}

TestPamService::~TestPamService()
{
    unsetenv("DRAVIK_PAM_CONFDIR");
}

int TestPamService::Count(const std::string& kind, const std::string& account) const
{
    std::ifstream log(m_log);
    const std::string wanted = kind + " " + account;
    int count = 0;
    for (std::string line; std::getline(log, line);)
        count += line == wanted ? 1 : 0;
    return count;
}

int TestPamService::SessionOpens(const std::string& account) const
{
    return Count("open_session", account);
}

int TestPamService::SessionCloses(const std::string& account) const
{
    return Count("close_session", account);
}
