#include "Accounts.h"
#include "FileObject.h"
#include "Token.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/FileStat.h"
#include "Win32/Text.h"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Platform;

namespace
{
// Held while a scope has the umask changed, and while the mask is first read, so that the read never sees a
// scope's mask.
std::mutex g_creationMaskLock;
// The umask once read, or -1.
std::atomic<int> g_creationMask {-1};

constexpr ULONGLONG kFileTimeOf1970 = 116444736000000000ull;

DWORD TypeOf(mode_t mode)
{
    switch (mode & S_IFMT)
    {
    case S_IFREG:
        return FILE_STAT_TYPE_REGULAR;
    case S_IFDIR:
        return FILE_STAT_TYPE_DIRECTORY;
    case S_IFLNK:
        return FILE_STAT_TYPE_SYMLINK;
    case S_IFSOCK:
        return FILE_STAT_TYPE_SOCKET;
    case S_IFCHR:
        return FILE_STAT_TYPE_CHAR_DEVICE;
    case S_IFBLK:
        return FILE_STAT_TYPE_BLOCK_DEVICE;
    case S_IFIFO:
        return FILE_STAT_TYPE_FIFO;
    default:
        return FILE_STAT_TYPE_UNKNOWN;
    }
}

FILE_STAT_TIME TimeOf(const statx_timestamp& ts)
{
    return FILE_STAT_TIME {ts.tv_sec, ts.tv_nsec};
}

timespec ToTimespec(const FILE_STAT_TIME* time)
{
    if (time == nullptr)
        return timespec {0, UTIME_OMIT};
    return timespec {static_cast<time_t>(time->Seconds), static_cast<long>(time->Nanoseconds % 1000000000u)};
}

void CopySidInto(const SidBytes& sid, BYTE (&target)[SECURITY_MAX_SID_SIZE])
{
    std::memcpy(target, sid.data(), std::min(sid.size(), sizeof target));
}

// Runs a call on the descriptor of a file handle; a bad handle leaves its error from the handle table.
template <typename Call>
BOOL OnDescriptor(HANDLE file, Call call)
{
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(file));
    if (!object)
        return FALSE;
    if (call(object->Fd()) == 0)
        return TRUE;
    SetLastErrorFromErrno();
    return FALSE;
}

// The file behind a descriptor as a path, so that a handle opened only for its attributes (a path-only
// descriptor, on which the f* calls fail) can still have them changed; the checks are those of the path call.
std::string DescriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// The account a SID names, as a user name or a group name of the machine.
bool PosixIdOf(PSID sid, bool group, DWORD& id)
{
    Accounts::Account account;
    if (!Accounts::FindBySid(sid, account))
        return false;
    // The machine's groups are local groups (aliases) here.
    const bool isGroup = account.use == SidTypeGroup || account.use == SidTypeAlias;
    if (group ? !isGroup : account.use != SidTypeUser)
        return false;
    const std::string name = Utf16ToUtf8(account.name);
    if (group)
    {
        const struct group* entry = getgrnam(name.c_str());
        if (entry == nullptr)
            return false;
        id = entry->gr_gid;
        return true;
    }
    const struct passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr)
        return false;
    id = entry->pw_uid;
    return true;
}
}

FILE_STAT_TIME FileTimeToStatTime(const FILETIME& time)
{
    const ULONGLONG value = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const LONGLONG since1970 = static_cast<LONGLONG>(value - kFileTimeOf1970);
    LONGLONG seconds = since1970 / 10000000;
    LONGLONG rest = since1970 % 10000000;
    if (rest < 0)
    {
        rest += 10000000;
        --seconds;
    }
    return FILE_STAT_TIME {seconds, static_cast<DWORD>(rest * 100)};
}

BOOL GetFileStatByHandle(HANDLE file, FILE_STAT_INFORMATION* information)
{
    struct statx st;
    const ObjectRef<FileObject> object(StatHandle(file, st));
    if (!object)
        return FALSE;
    *information = FILE_STAT_INFORMATION {};
    information->Type = TypeOf(st.stx_mode);
    information->Mode = st.stx_mode;
    information->Uid = st.stx_uid;
    information->Gid = st.stx_gid;
    CopySidInto(Accounts::UserSid(st.stx_uid), information->OwnerSid);
    CopySidInto(Accounts::GroupSid(st.stx_gid), information->GroupSid);
    information->Size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
    information->AllocationSize = st.stx_blocks * 512;
    information->LinkCount = st.stx_nlink;
    information->FileAttributes = AttributesOfPath(st.stx_mode, object->Path());
    information->AccessTime = TimeOf(st.stx_atime);
    information->ModifyTime = TimeOf(st.stx_mtime);
    information->ChangeTime = TimeOf(st.stx_ctime);
    information->HasBirthTime = (st.stx_mask & STATX_BTIME) != 0;
    information->BirthTime = TimeOf(information->HasBirthTime ? st.stx_btime : st.stx_ctime);
    return TRUE;
}

BOOL SetFileTimesByHandle(HANDLE file, const FILE_STAT_TIME* accessTime, const FILE_STAT_TIME* modifyTime)
{
    const timespec times[2] = {ToTimespec(accessTime), ToTimespec(modifyTime)};
    return OnDescriptor(file, [&times](int fd) { return utimensat(AT_FDCWD, DescriptorPath(fd).c_str(), times, 0); });
}

BOOL SetFileModeByHandle(HANDLE file, DWORD mode)
{
    // The descriptor's own call where it can take it; a path-only descriptor refuses it (EBADF) and goes by its
    // path.
    return OnDescriptor(file, [mode](int fd) {
        const int changed = fchmod(fd, mode & 07777);
        if (changed == 0 || errno != EBADF)
            return changed;
        return fchmodat(AT_FDCWD, DescriptorPath(fd).c_str(), mode & 07777, 0);
    });
}

// The status file, not umask(2): setting the mask to read it would give the files other threads make meanwhile
// the wrong permissions.
DWORD GetProcessCreationMask()
{
    int mask = g_creationMask.load(std::memory_order_acquire);
    if (mask >= 0)
        return static_cast<DWORD>(mask);
    std::lock_guard<std::mutex> lock(g_creationMaskLock);
    mask = g_creationMask.load(std::memory_order_relaxed);
    if (mask >= 0)
        return static_cast<DWORD>(mask);
    mask = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
        {
            mask = static_cast<int>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
            break;
        }
    g_creationMask.store(mask, std::memory_order_release);
    return static_cast<DWORD>(mask);
}

namespace Platform
{
TemporaryCreationMask::TemporaryCreationMask(mode_t mask)
{
    g_creationMaskLock.lock();
    m_previous = umask(mask);
}

TemporaryCreationMask::~TemporaryCreationMask()
{
    umask(m_previous);
    g_creationMaskLock.unlock();
}
}

BOOL SetFileOwnerIdsByHandle(HANDLE file, DWORD uid, DWORD gid)
{
    return OnDescriptor(file, [uid, gid](int fd) {
        return fchownat(fd, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH);
    });
}

BOOL SetFileOwnerByHandle(HANDLE file, PSID owner, PSID group)
{
    DWORD uid = 0xFFFFFFFF;
    DWORD gid = 0xFFFFFFFF;
    if (owner != nullptr && !PosixIdOf(owner, false, uid))
    {
        SetLastError(ERROR_INVALID_OWNER);
        return FALSE;
    }
    if (group != nullptr && !PosixIdOf(group, true, gid))
    {
        SetLastError(ERROR_INVALID_PRIMARY_GROUP);
        return FALSE;
    }
    return SetFileOwnerIdsByHandle(file, uid, gid);
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccessTime, const FILETIME* lastWriteTime)
{
    auto convert = [](const FILETIME* time, FILE_STAT_TIME& out) -> const FILE_STAT_TIME* {
        if (time == nullptr || (time->dwLowDateTime == 0 && time->dwHighDateTime == 0))
            return nullptr;
        out = FileTimeToStatTime(*time);
        return &out;
    };
    FILE_STAT_TIME access;
    FILE_STAT_TIME write;
    return SetFileTimesByHandle(file, convert(lastAccessTime, access), convert(lastWriteTime, write));
}
