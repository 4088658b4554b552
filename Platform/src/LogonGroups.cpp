#include "LogonGroups.h"

#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/Process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform
{
namespace
{
constexpr const char* kGroupPrefix = "dravik-logon.";

// Where this process's own control group lies in the unified hierarchy; empty when there is none.
std::string OwnGroupFolder()
{
    std::string mount;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line) && mount.empty();)
    {
        // "id parent major:minor root mount-point options [optional fields] - type source options"
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root;
        fields >> id >> parent >> device >> root >> mount;
        if (root != "/")
            mount.clear();
    }
    if (mount.empty())
        return {};
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);)
        if (line.starts_with("0::"))
            return line.size() > 4 ? mount + line.substr(3) : mount;
    return {};
}

bool WriteText(const std::string& path, const char* text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return written;
}

class LogonGroups
{
public:
    // The groups are the process's own, whoever the calling thread impersonates.
    static LogonGroups& Instance()
    {
        ProcessFileIdentity self;
        static auto* groups = new LogonGroups;
        return *groups;
    }

    bool Available() const { return !m_base.empty(); }

    int JoinDescriptor(LUID logonId)
    {
        if (!Available())
            return -1;
        const std::string folder = Folder(logonId);
        ProcessFileIdentity self;
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended.erase(folder);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }

    // False only when the group is there and could not be killed.
    bool Kill(LUID logonId)
    {
        const std::string folder = Folder(logonId);
        ProcessFileIdentity self;
        std::lock_guard<std::mutex> lock(m_lock);
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0)
            return true;
        const bool killed = WriteText(folder + "/cgroup.kill", "1");
        // The killed processes are on their way out: their group goes once it is empty, at a later end.
        m_ended.insert(folder);
        std::erase_if(m_ended, [](const std::string& each) { return rmdir(each.c_str()) == 0 || errno == ENOENT; });
        return killed;
    }

private:
    LogonGroups()
    {
        const std::string base = OwnGroupFolder();
        // A group that cannot be killed whole would be no better than looking for its processes one by one.
        const std::string probe = base + "/" + kGroupPrefix + std::to_string(getpid()) + ".probe";
        if (base.empty() || (mkdir(probe.c_str(), 0755) != 0 && errno != EEXIST))
            return;
        struct stat info {};
        const bool killable = stat((probe + "/cgroup.kill").c_str(), &info) == 0;
        rmdir(probe.c_str());
        if (!killable)
            return;
        m_base = base;
        ClearStaleGroups();
    }

    std::string Folder(LUID logonId) const
    {
        return m_base + "/" + kGroupPrefix + std::to_string(getpid()) + "." +
               std::to_string(static_cast<long>(logonId.HighPart)) + "." + std::to_string(logonId.LowPart);
    }

    // Groups of processes that are gone (a crash, a kill) that nothing runs in any more.
    void ClearStaleGroups()
    {
        DIR* entries = opendir(m_base.c_str());
        if (entries == nullptr)
            return;
        const std::string prefix = kGroupPrefix;
        while (const dirent* entry = readdir(entries))
        {
            const std::string name = entry->d_name;
            if (!name.starts_with(prefix))
                continue;
            const pid_t owner = static_cast<pid_t>(strtol(name.c_str() + prefix.size(), nullptr, 10));
            if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH)
                rmdir((m_base + "/" + name).c_str());
        }
        closedir(entries);
    }

    std::string m_base;
    std::mutex m_lock;
    std::set<std::string> m_ended;
};
}

int LogonGroupJoinDescriptor(LUID logonId)
{
    return LogonGroups::Instance().JoinDescriptor(logonId);
}
}

using namespace Platform;

BOOL TerminateLogonProcesses(LUID logonId)
{
    LogonGroups& groups = LogonGroups::Instance();
    if (!groups.Available())
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!groups.Kill(logonId))
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}
