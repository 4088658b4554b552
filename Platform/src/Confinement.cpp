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
// The folder descriptors of the last two confined paths.
thread_local int t_held[2] = {-1, -1};
thread_local int t_next = 0;

int OpenBeneath(int rootFd, const std::string& relative, std::uint64_t flags)
{
    open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
}

void Hold(int fd)
{
    if (t_held[t_next] >= 0)
        close(t_held[t_next]);
    t_held[t_next] = fd;
    t_next = 1 - t_next;
}

void ReleaseHeld()
{
    for (int& fd : t_held)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool Refuse(DWORD error)
{
    SetLastError(error);
    return false;
}
}

ConfinementScope::ConfinementScope(const WCHAR* folder) : m_previous(t_scope)
{
    std::string path;
    if (folder != nullptr && ToLinuxPath(folder, path) == ERROR_SUCCESS)
    {
        m_rootFd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // Paths are told apart from the folder's own path as the drive table forms it; where they lead is
        // checked against the open folder.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        m_folder = path;
    }
    t_scope = this;
}

ConfinementScope::~ConfinementScope()
{
    ReleaseHeld();
    if (m_rootFd >= 0)
        close(m_rootFd);
    t_scope = m_previous;
}

bool ConfineLinuxPath(std::string& linuxPath)
{
    const ConfinementScope* scope = t_scope;
    if (scope == nullptr)
        return true;
    if (!scope->IsValid())
        return Refuse(ERROR_ACCESS_DENIED);
    const std::string& root = scope->GetFolder();
    const bool atRoot = linuxPath == root;
    const bool beneath = root == "/" ? linuxPath.size() > 1 && linuxPath[0] == '/'
                                     : linuxPath.compare(0, root.size(), root) == 0 && linuxPath.size() > root.size() &&
                                           linuxPath[root.size()] == '/';
    if (!atRoot && !beneath)
        return Refuse(ERROR_ACCESS_DENIED);
    std::string relative = atRoot ? std::string() : linuxPath.substr(root == "/" ? 1 : root.size() + 1);
    while (!relative.empty() && relative.back() == '/')
        relative.pop_back();
    const std::size_t slash = relative.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);

    const int parentFd = OpenBeneath(scope->GetFolderDescriptor(), parent, O_PATH | O_DIRECTORY);
    if (parentFd < 0)
    {
        if (errno == EXDEV || errno == ELOOP)
            return Refuse(ERROR_ACCESS_DENIED);
        return Refuse(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    }
    Hold(parentFd);
    // A symbolic link as the last component is followed by most calls: where it leads must stay beneath too.
    struct stat st;
    if (!name.empty() && fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    {
        const int target = OpenBeneath(scope->GetFolderDescriptor(), relative, O_PATH);
        if (target < 0 && errno != ENOENT)
            return Refuse(ERROR_ACCESS_DENIED);
        if (target >= 0)
            close(target);
    }
    linuxPath = "/proc/self/fd/" + std::to_string(parentFd) + (name.empty() ? "" : "/" + name);
    return true;
}
}
