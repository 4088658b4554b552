#include "Confinement.h"

#include "Win32/Confinement.h"
#include "Win32/Errors.h"
#include "Win32/Paths.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform
{
namespace
{
thread_local ConfinementScope* t_scope = nullptr;
// The last two confined paths: the folder descriptor each one reaches its object through, the scope's folder it
// was confined to, the path it was given as, and where that object lies beneath that folder.
struct HeldPath
{
    int fd = -1;
    int rootFd = -1;
    std::string confined;
    std::string relative;
};
thread_local HeldPath t_held[2];
thread_local int t_next = 0;

void Hold(int fd, int rootFd, const std::string& confined, const std::string& relative)
{
    HeldPath& slot = t_held[t_next];
    if (slot.fd >= 0)
        close(slot.fd);
    slot = HeldPath {fd, rootFd, confined, relative};
    t_next = 1 - t_next;
}

void ReleaseHeld()
{
    for (HeldPath& slot : t_held)
    {
        if (slot.fd >= 0)
            close(slot.fd);
        slot = HeldPath {};
    }
}

bool Refuse(DWORD error)
{
    SetLastError(error);
    return false;
}

// Whether a Linux path is the folder or lies beneath it.
bool LiesIn(const std::string& path, const std::string& folder)
{
    if (path == folder)
        return true;
    if (folder == "/")
        return path.size() > 1 && path[0] == '/';
    return path.compare(0, folder.size(), folder) == 0 && path.size() > folder.size() && path[folder.size()] == '/';
}
}

ConfinementScope::ConfinementScope(const WCHAR* folder) : m_previous(t_scope)
{
    Add(folder);
    t_scope = this;
}

ConfinementScope::ConfinementScope(const WCHAR* folder, const WCHAR* second) : m_previous(t_scope)
{
    Add(folder);
    Add(second);
    t_scope = this;
}

void ConfinementScope::Add(const WCHAR* folder)
{
    std::string path;
    const int fd = folder != nullptr && ToLinuxPath(folder, path) == ERROR_SUCCESS
                       ? open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                       : -1;
    if (fd < 0)
    {
        m_valid = false;
        return;
    }
    // Paths are told apart from the folder's own path as the drive table forms it; where they lead is checked
    // against the open folder.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    m_folders.push_back({path, fd});
}

ConfinementScope::~ConfinementScope()
{
    ReleaseHeld();
    for (const Folder& folder : m_folders)
        close(folder.fd);
    t_scope = m_previous;
}

bool ConfineLinuxPath(std::string& linuxPath)
{
    const ConfinementScope* scope = t_scope;
    if (scope == nullptr)
        return true;
    if (!scope->IsValid())
        return Refuse(ERROR_ACCESS_DENIED);
    const ConfinementScope::Folder* folder = nullptr;
    for (const ConfinementScope::Folder& candidate : scope->GetFolders())
        if (LiesIn(linuxPath, candidate.path) && (folder == nullptr || candidate.path.size() > folder->path.size()))
            folder = &candidate;
    if (folder == nullptr)
        return Refuse(ERROR_ACCESS_DENIED);
    const std::string& root = folder->path;
    std::string relative = linuxPath == root ? std::string() : linuxPath.substr(root == "/" ? 1 : root.size() + 1);
    while (!relative.empty() && relative.back() == '/')
        relative.pop_back();
    const std::size_t slash = relative.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);

    const int parentFd = OpenBeneath(folder->fd, parent, O_PATH | O_DIRECTORY);
    if (parentFd < 0)
    {
        if (errno == EXDEV || errno == ELOOP)
            return Refuse(ERROR_ACCESS_DENIED);
        return Refuse(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    }
    const std::string confined = "/proc/self/fd/" + std::to_string(parentFd) + (name.empty() ? "" : "/" + name);
    Hold(parentFd, folder->fd, confined, relative);
    // A symbolic link as the last component is followed by most calls: where it leads must stay beneath too.
    struct stat st;
    if (!name.empty() && fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    {
        const int target = OpenBeneath(folder->fd, relative, O_PATH);
        if (target < 0 && errno != ENOENT)
            return Refuse(ERROR_ACCESS_DENIED);
        if (target >= 0)
            close(target);
    }
    linuxPath = confined;
    return true;
}

int OpenBeneath(int rootFd, const std::string& relative, std::uint64_t flags, mode_t mode)
{
    open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(
        syscall(SYS_openat2, rootFd, relative.empty() ? "." : relative.c_str(), &how, sizeof how));
}

bool FindConfined(const std::string& linuxPath, int& rootFd, std::string& relative)
{
    const ConfinementScope* scope = t_scope;
    if (scope == nullptr || !scope->IsValid())
        return false;
    for (const HeldPath& slot : t_held)
        if (slot.fd >= 0 && slot.confined == linuxPath)
        {
            rootFd = slot.rootFd;
            relative = slot.relative;
            return true;
        }
    return false;
}

int OpenConfined(const std::string& linuxPath, int flags, mode_t mode)
{
    int rootFd = -1;
    std::string relative;
    if (!FindConfined(linuxPath, rootFd, relative))
        return open(linuxPath.c_str(), flags, mode);
    const int fd = OpenBeneath(rootFd, relative, static_cast<std::uint64_t>(flags), mode);
    if (fd < 0 && (errno == EXDEV || errno == ELOOP))
        errno = EACCES;
    return fd;
}
}
