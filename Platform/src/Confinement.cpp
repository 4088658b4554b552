#include "Confinement.h"

#include "Win32/Confinement.h"
#include "Win32/Errors.h"
#include "Win32/Paths.h"

#include <cerrno>
#include <climits>
#include <deque>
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
    Keep(path, fd, folder == nullptr ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : ERROR_PATH_NOT_FOUND);
}

void ConfinementScope::Keep(std::string path, int fd, DWORD error)
{
    if (fd < 0)
    {
        m_errors.push_back(error);
        m_valid = false;
        return;
    }
    m_errors.push_back(ERROR_SUCCESS);
    // Paths are told apart from the folder's own path as the drive table forms it; where they lead is checked
    // against the open folder.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    m_folders.push_back({path, fd});
}

namespace
{
// The path's components in order, "" and "." left out.
void PushComponents(const std::string& path, std::deque<std::string>& into, bool atFront)
{
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size())
    {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    if (atFront)
        into.insert(into.begin(), parts.begin(), parts.end());
    else
        into.insert(into.end(), parts.begin(), parts.end());
}

// A link being walked: the components left after its own, and the account that what it leads to must belong to
// (-1: any, the link being root's).
struct WalkedLink
{
    std::size_t remaining;
    uid_t owner;
};

// The folder of an absolute Linux path, reached from "/" one component at a time without following a link by
// the kernel's own walk; each link is judged, then its target walked the same way. errno on failure.
int OpenSafely(const std::string& path, bool make)
{
    std::deque<std::string> todo;
    PushComponents(path, todo, false);
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat folder {};
    if (fd < 0 || fstat(fd, &folder) != 0)
        return -1;
    std::vector<WalkedLink> links;
    int followed = 0;
    const auto fail = [&fd](int error) {
        close(fd);
        errno = error;
        return -1;
    };
    for (;;)
    {
        // What a link of an account led to must be that account's.
        while (!links.empty() && todo.size() <= links.back().remaining)
        {
            if (links.back().owner != static_cast<uid_t>(-1) && folder.st_uid != links.back().owner)
                return fail(EACCES);
            links.pop_back();
        }
        if (todo.empty())
            return fd;
        const std::string name = todo.front();
        todo.pop_front();
        int next = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // Nothing is made on the way of an account's link, before what it leads to is known to be that account's.
        bool insideAccountsLink = false;
        for (const WalkedLink& walked : links)
            insideAccountsLink = insideAccountsLink || walked.owner != static_cast<uid_t>(-1);
        if (next < 0 && errno == ENOENT && make && name != ".." && !insideAccountsLink)
        {
            if (mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST)
                return fail(errno);
            next = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0)
            return fail(errno);
        struct stat st {};
        if (fstat(next, &st) != 0)
        {
            const int error = errno;
            close(next);
            return fail(error);
        }
        if (S_ISLNK(st.st_mode))
        {
            char target[PATH_MAX];
            const ssize_t length = readlinkat(next, "", target, sizeof target - 1);
            close(next);
            if (length <= 0 || ++followed > 40)
                return fail(length <= 0 ? EACCES : ELOOP);
            // Root's link is root's choice; an account's counts only in its own folder and only towards its own.
            if (st.st_uid != 0 && st.st_uid != folder.st_uid)
                return fail(EACCES);
            links.push_back({todo.size(), st.st_uid == 0 ? static_cast<uid_t>(-1) : st.st_uid});
            const std::string text(target, static_cast<std::size_t>(length));
            PushComponents(text, todo, true);
            if (text[0] == '/')
            {
                close(fd);
                fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0 || fstat(fd, &folder) != 0)
                    return -1;
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
        {
            close(next);
            return fail(ENOTDIR);
        }
        close(fd);
        fd = next;
        folder = st;
    }
}
}

ConfinementScope::ConfinementScope(SafeReach, const WCHAR* folder, const WCHAR* second, bool makeFirst)
    : m_previous(t_scope)
{
    AddSafely(folder, makeFirst);
    AddSafely(second, false);
    t_scope = this;
}

void ConfinementScope::AddSafely(const WCHAR* folder, bool make)
{
    std::string path;
    DWORD error = folder == nullptr ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : ToLinuxPath(folder, path);
    const int fd = error == ERROR_SUCCESS ? OpenSafely(path, make) : -1;
    if (fd < 0 && error == ERROR_SUCCESS)
        error = errno == ENOENT || errno == ENOTDIR ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND)
                                                    : Win32ErrorFromErrno(errno);
    Keep(path, fd, error);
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
