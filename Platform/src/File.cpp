/*
 * Carries out the Win32 file, search, lock, copy and console calls on Linux descriptors. A path
 * first goes through ResolvePath, which translates and confines it, and an opened descriptor is
 * then wrapped in a FileObject whose handle the other calls look up. Each call holds an ObjectRef
 * to that object while it works. Failures travel as errno and are turned into a last error,
 * through SetPathError where a missing parent folder must be told from a missing file. Since close
 * and stat can change errno, it is saved or translated before any clean-up.
 */
#include "Accounts.h"
#include "Confinement.h"
#include "ConsoleObject.h"
#include "DirectoryChanges.h"
#include "FileObject.h"
#include "FileSecurity.h"
#include "NamedPipeObject.h"
#include "StreamIo.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"
#include "Win32/Time.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform
{
// An object that doesn't own its descriptor leaves it open when destroyed, as the standard streams
// need. The path is kept for the hidden attribute, which depends on the name, and for deletion on
// close.
FileObject::FileObject(int fd, bool owned, std::string path, DWORD access, bool deleteOnClose)
    : m_fd(fd), m_owned(owned), m_path(std::move(path)), m_access(access), m_deleteOnClose(deleteOnClose)
{
}

bool FileObject::IsStream() const
{
    // What kind of file a descriptor is never changes: the system is asked once.
    signed char known = m_stream.load(std::memory_order_relaxed);
    // A negative value means not asked yet. Two threads may both see it and both ask, but they
    // store the same answer and no other data hangs on it, so relaxed ordering is enough.
    if (known < 0)
    {
        known = IsStreamDescriptor(m_fd) ? 1 : 0;
        m_stream.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

FileObject::~FileObject()
{
    // Removing the name while the descriptor is still open is fine on Linux: the data stays until
    // the last descriptor to it is closed.
    if (m_deleteOnClose)
        unlink(m_path.c_str());
    if (m_owned)
    {
        // Stream and watch records are dropped while the descriptor is still open. Once closed,
        // its number can be given at once to another open, and a late clean-up would then hit the
        // wrong file.
        ForgetStream(m_fd);
        ForgetDirectoryWatch(m_fd);
        close(m_fd);
    }
}

namespace
{
DWORD ReadWriteError(int err)
{
    // A handle without the access asked for, and a folder, answer as Windows does.
    if (err == EBADF)
        return ERROR_ACCESS_DENIED;
    if (err == EISDIR)
        return ERROR_INVALID_FUNCTION;
    return Win32ErrorFromErrno(err);
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// OffsetHigh 1 with Offset 5 gives 4294967301.
ULONGLONG OffsetOf(const OVERLAPPED& overlapped)
{
    return (static_cast<ULONGLONG>(overlapped.OffsetHigh) << 32) | overlapped.Offset;
}
}

// With an OVERLAPPED the read takes its offset from there and doesn't use the descriptor's own
// position; without one it reads at that position and moves it. The end of the file also differs:
// a plain read succeeds with 0 bytes, an overlapped one fails with ERROR_HANDLE_EOF.
BOOL FileObject::Read(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    if (bytesRead != nullptr)
        *bytesRead = 0;
    // A stream (a standard stream that is a pipe) has no offset: its overlapped reads wait for data.
    if (overlapped != nullptr && IsStream())
        return QueueStreamRead(m_fd, buffer, bytesToRead, bytesRead, overlapped);
    ssize_t n;
    do
    {
        if (overlapped != nullptr)
        {
            const ULONGLONG offset = OffsetOf(*overlapped);
            // off_t is signed, so a larger offset would turn negative in the cast. No file reaches
            // that far, so the answer is end of file.
            if (offset > static_cast<ULONGLONG>(LLONG_MAX))
            {
                SetLastError(ERROR_HANDLE_EOF);
                return FALSE;
            }
            n = pread(m_fd, buffer, bytesToRead, static_cast<off_t>(offset));
        }
        else
            n = read(m_fd, buffer, bytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
    {
        SetLastError(ReadWriteError(errno));
        return FALSE;
    }
    if (overlapped != nullptr)
    {
        overlapped->Internal = 0;
        overlapped->InternalHigh = static_cast<ULONG_PTR>(n);
        // A request for 0 bytes also returns 0, and that says nothing about the end of the file.
        if (n == 0 && bytesToRead > 0)
        {
            SetLastError(ERROR_HANDLE_EOF);
            return FALSE;
        }
    }
    if (bytesRead != nullptr)
        *bytesRead = static_cast<DWORD>(n);
    return TRUE;
}

// Repeats until all bytes are taken, because one system call may accept only part of them. If the
// first of 10 bytes' writes takes 6, the next starts at byte 6 with 4 left, and an explicit offset
// moves on by 6 as well. A request for 0 bytes makes no write call and succeeds.
BOOL FileObject::Write(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    if (overlapped != nullptr && IsStream())
        return QueueStreamWrite(m_fd, buffer, bytesToWrite, bytesWritten, overlapped);
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    ULONGLONG offset = overlapped != nullptr ? OffsetOf(*overlapped) : 0;
    while (done < bytesToWrite)
    {
        ssize_t n;
        if (overlapped != nullptr)
        {
            if (offset > static_cast<ULONGLONG>(LLONG_MAX))
            {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            n = pwrite(m_fd, bytes + done, bytesToWrite - done, static_cast<off_t>(offset));
        }
        else
            n = write(m_fd, bytes + done, bytesToWrite - done);
        if (n < 0)
        {
            // An interrupted call that returns -1 has written nothing, so repeating it can't write
            // bytes twice.
            if (errno == EINTR)
                continue;
            // The error is stored before the count, and the count tells the caller how much had
            // already reached the file when a later part failed.
            SetLastError(ReadWriteError(errno));
            if (bytesWritten != nullptr)
                *bytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(n);
        offset += static_cast<ULONGLONG>(n);
    }
    if (bytesWritten != nullptr)
        *bytesWritten = done;
    if (overlapped != nullptr)
    {
        overlapped->Internal = 0;
        overlapped->InternalHigh = done;
    }
    return TRUE;
}

// Sockets count as pipes, and whatever is neither a character device, a FIFO nor a socket counts
// as a disk file, folders included.
DWORD FileObject::FileType() const
{
    struct stat st;
    if (fstat(m_fd, &st) != 0)
        return FILE_TYPE_UNKNOWN;
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_DISK;
}
}

using namespace Platform;

namespace
{
// A search started by FindFirstFileW: the open folder and the pattern its entries must match. A search under a
// confinement scope keeps the scope's folder and where the listed folder lies beneath it, so that a symbolic
// link is listed with its target's attributes only when the target lies beneath the scope's folder too.
class FindObject : public KernelObject
{
public:
    // Takes ownership of both the directory stream and rootFd. A rootFd of -1 means that the
    // search runs without a confinement scope.
    FindObject(DIR* dir, std::string pattern, int rootFd, std::string relative)
        : m_dir(dir), m_pattern(std::move(pattern)), m_rootFd(rootFd), m_relative(std::move(relative))
    {
    }

    // The next matching entry; false with ERROR_NO_MORE_FILES at the end.
    bool Next(WIN32_FIND_DATAW& data);

protected:
    ~FindObject() override
    {
        // closedir also closes the descriptor the stream was made from, so only the scope's
        // descriptor is left to close.
        closedir(m_dir);
        if (m_rootFd >= 0)
            close(m_rootFd);
    }

private:
    // The attributes of the object a link entry leads to, where the search may show them.
    bool StatTarget(const char* name, struct stat& st) const;

    DIR* m_dir;
    std::string m_pattern;
    int m_rootFd;
    // Where the listed folder lies beneath m_rootFd; empty when it is the scope's folder itself.
    std::string m_relative;
};

// The last error for a path that could not be reached: a missing parent folder is "path not found".
void SetPathError(int err, const std::string& path)
{
    // ENOENT doesn't say which part of the path is missing, so the parent is looked up. For
    // "/data/a.txt" an existing "/data" gives ERROR_FILE_NOT_FOUND, a missing one
    // ERROR_PATH_NOT_FOUND. The error comes in as a parameter because this stat changes errno.
    if (err == ENOENT)
    {
        const size_t slash = path.find_last_of('/');
        // For a name directly under the root, such as "/x", the text before the slash is empty, so
        // the root is named outright.
        const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st;
        const bool parentIsFolder = stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        SetLastError(parentIsFolder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    }
    else if (err == ENOTDIR)
        SetLastError(ERROR_PATH_NOT_FOUND);
    else
        SetLastError(Win32ErrorFromErrno(err));
}

// The common entry for paths from callers: translation first, then confinement, which may change
// the Linux path in place. When it returns false, callers return at once and add no error of their
// own.
bool ResolvePath(LPCWSTR windowsPath, std::string& linuxPath)
{
    if (windowsPath == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const DWORD error = ToLinuxPath(windowsPath, linuxPath);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return false;
    }
    return ConfineLinuxPath(linuxPath);
}

// A path that ends in a slash gives an empty name, which AttributesOf then treats as not hidden.
std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Read-only reflects the owner's write bit alone, not whether the calling user may write. A
// leading dot hides ".profile" but not "." or "..". FILE_ATTRIBUTE_NORMAL is used only when no
// other attribute applies, since it is valid only on its own.
DWORD AttributesOf(mode_t mode, const std::string& name)
{
    DWORD attributes = 0;
    if (S_ISDIR(mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((mode & S_IWUSR) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (name.size() > 1 && name[0] == '.' && name != "..")
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

FILETIME ToFileTime(const statx_timestamp& ts)
{
    const ULONGLONG value = UnixToFileTime(ts.tv_sec, static_cast<long>(ts.tv_nsec));
    return FILETIME {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

FILETIME ToFileTime(const timespec& ts)
{
    const ULONGLONG value = UnixToFileTime(ts.tv_sec, ts.tv_nsec);
    return FILETIME {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

bool FindObject::Next(WIN32_FIND_DATAW& data)
{
    for (;;)
    {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Clearing it first is what tells the two apart.
        errno = 0;
        const dirent* entry = readdir(m_dir);
        if (entry == nullptr)
        {
            SetLastError(errno == 0 ? ERROR_NO_MORE_FILES : Win32ErrorFromErrno(errno));
            return false;
        }
        // FNM_NOESCAPE makes a backslash in the pattern an ordinary character.
        if (fnmatch(m_pattern.c_str(), entry->d_name, FNM_NOESCAPE) != 0)
            continue;
        struct stat st;
        // The entry itself is examined, not its target. One that can't be examined, for instance
        // because it was deleted after readdir returned it, is passed over without ending the
        // search.
        if (fstatat(dirfd(m_dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A link whose target is out of reach (missing, or outside the scope) is listed as itself.
        if (struct stat target; S_ISLNK(st.st_mode) && StatTarget(entry->d_name, target))
            st = target;
        // Clearing the structure also ends the name: at most MAX_PATH - 1 characters are copied
        // below, so a null remains after them.
        data = WIN32_FIND_DATAW {};
        data.dwFileAttributes = AttributesOf(st.st_mode, entry->d_name);
        data.dwPosixMode = st.st_mode;
        data.nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
        data.dwOwnerId = st.st_uid;
        data.dwGroupId = st.st_gid;
        CopySid(sizeof data.OwnerSid, data.OwnerSid, Accounts::UserSid(st.st_uid).data());
        CopySid(sizeof data.GroupSid, data.GroupSid, Accounts::GroupSid(st.st_gid).data());
        // stat carries no birth time, so the time of the last inode change is given here.
        data.ftCreationTime = ToFileTime(st.st_ctim);
        data.ftLastAccessTime = ToFileTime(st.st_atim);
        data.ftLastWriteTime = ToFileTime(st.st_mtim);
        const ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size);
        const std::u16string name = Utf8ToUtf16(entry->d_name);
        std::memcpy(data.cFileName, name.data(), std::min<size_t>(name.size(), MAX_PATH - 1) * sizeof(WCHAR));
        return true;
    }
}

// Without a scope the link is simply followed. Within one, the name is opened again from the
// scope's folder, so that OpenBeneath judges where it leads: for folder "a/b" and entry "x" it is
// given "a/b/x". O_PATH is enough for fstat and needs no read permission on the target.
bool FindObject::StatTarget(const char* name, struct stat& st) const
{
    if (m_rootFd < 0)
        return fstatat(dirfd(m_dir), name, &st, 0) == 0;
    const int fd = OpenBeneath(m_rootFd, m_relative.empty() ? name : m_relative + "/" + name, O_PATH);
    if (fd < 0)
        return false;
    const bool found = fstat(fd, &st) == 0;
    close(fd);
    return found;
}

FileObject* StandardStream(int fd)
{
    // Each stream's object lives for the process; its extra reference keeps a CloseHandle from freeing it.
    static FileObject* streams[3] = {};
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 3; ++i)
        {
            // The descriptor isn't owned, so 0, 1 and 2 stay open whatever happens to the object,
            // and there is no path to go with it.
            streams[i] = new FileObject(i, false, std::string(), i == 0 ? GENERIC_READ : GENERIC_WRITE, false);
            streams[i]->AddRef();
            KernelObject::MakeHandle(streams[i]);
        }
    });
    return streams[fd];
}
}

// Pipe and console names are handled first because they are not paths to translate. For the rest
// the order is: try to make the file, look at what is there, open it, take the share lock,
// truncate, and only then build the object. Each step relies on the one before, and each failure
// after the open has to close the descriptor.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE)
{
    if (fileName != nullptr && IsPipeName(fileName))
        return OpenPipeClient(fileName);
    if (fileName != nullptr && Utf16CompareNoCase(fileName, u"CONIN$") == 0)
        return OpenConsoleHandle(true);
    if (fileName != nullptr && Utf16CompareNoCase(fileName, u"CONOUT$") == 0)
        return OpenConsoleHandle(false);
    std::string path;
    if (!ResolvePath(fileName, path))
        return INVALID_HANDLE_VALUE;
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // FILE_APPEND_DATA is left out of this set so that a handle with append as its only write
    // right can be recognized further down.
    const DWORD writeData = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;
    const bool wantsRead = desiredAccess & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE);
    const bool wantsWrite = desiredAccess & (writeData | FILE_APPEND_DATA);
    // An existing file opened without read or write access gets an O_PATH descriptor, which needs
    // no permission on the file itself but can't be read, written or locked. That is why the later
    // fcntl and flock steps skip this case.
    const bool attributesOnly = !wantsRead && !wantsWrite;
    const bool deleteOnClose = flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE;
    const bool reportExisting = creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;

    // A link is opened as itself, never followed: here that means it is not opened at all.
    const bool noFollow = flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT;
    // An open never waits, as on Windows: a FIFO without a writer would hold the caller for good.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
    if (wantsRead && wantsWrite)
        flags |= O_RDWR;
    else if (wantsWrite)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    // Appending applies only when no other write right was asked for. With GENERIC_WRITE as well,
    // writes go to the current position or the given offset.
    if ((desiredAccess & FILE_APPEND_DATA) && !(desiredAccess & writeData))
        flags |= O_APPEND;
    const int openExisting = attributesOnly ? (O_PATH | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)) : flags;
    // A new file gets the mode of its creation descriptor from the start: no moment with wider permissions.
    mode_t createMode = 0666;
    if (mode_t described; ModeFromSecurityAttributes(attributes, false, described))
        createMode = described;

    // A name with a separator after it names a folder: "file\\" is not the file "file", and no file is made for it.
    const std::u16string_view name(fileName, lstrlenW(fileName));
    const bool namesFolder = !name.empty() && (name.back() == u'\\' || name.back() == u'/');
    // A new name is made before any look at it: what O_EXCL makes was not there before, so a look would tell
    // nothing. A name already taken goes the long way.
    const bool creating = creationDisposition == CREATE_NEW || creationDisposition == CREATE_ALWAYS ||
                          creationDisposition == OPEN_ALWAYS;
    int fd = -1;
    if (creating && !namesFolder)
    {
        // O_EXCL makes checking and creating one step, so success proves this call made the file.
        // EEXIST, which a symbolic link without a target also causes, leads on to the look-up
        // below; any other error is final.
        fd = OpenConfined(path, flags | O_CREAT | O_EXCL, createMode);
        if (fd < 0 && errno != EEXIST)
        {
            SetPathError(errno, path);
            return INVALID_HANDLE_VALUE;
        }
    }
    const bool made = fd >= 0;
    struct stat st;
    // st is filled only when found is true, so each later use of st tests found first.
    const bool found = !made && (noFollow ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) == 0;
    // Nothing to open and nothing to be made: the open would fail the same way.
    if (!made && !found && errno == ENOENT &&
        (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING))
    {
        SetPathError(ENOENT, path);
        return INVALID_HANDLE_VALUE;
    }
    // The answer for "file\\" is Linux's for "file/" (not a folder), as everywhere else in the layer.
    if (namesFolder && !(found && S_ISDIR(st.st_mode)))
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (found && S_ISDIR(st.st_mode))
    {
        // Folders open only with backup semantics, and never for writing.
        if (creationDisposition == CREATE_NEW)
        {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        // Backup semantics is the flag by which a Win32 caller asks for a folder handle. Without
        // it, or with any write access, the open is refused.
        if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || wantsWrite)
        {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        const int folder = OpenConfined(path, (attributesOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
        {
            SetPathError(errno, path);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = KernelObject::MakeHandle(new FileObject(folder, true, path, desiredAccess, false));
        // Set after the handle is made, because a successful open also reports through the last
        // error: ERROR_ALREADY_EXISTS tells the caller that the name was there before.
        SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    }

    bool existed = false;
    if (!made)
    {
        switch (creationDisposition)
        {
        case CREATE_NEW:
            // Reached only when the first attempt found the name taken. Trying again gives a fresh
            // errno for the error report, since the look-up may have changed it, or makes the file
            // if the name has gone in the meantime.
            fd = OpenConfined(path, flags | O_CREAT | O_EXCL, createMode);
            break;
        case OPEN_EXISTING:
        case TRUNCATE_EXISTING:
            fd = OpenConfined(path, openExisting);
            existed = true;
            break;
        default:
            // The name was taken a moment ago; should it go before the open, it is made after all, so that the
            // caller learns whether the file was there before.
            for (;;)
            {
                // The loop goes round again only when the name was missing at this open and taken
                // again at the exclusive create, that is, when somebody else removes and remakes
                // it in between. Any other result ends it. existed stays false when the create
                // succeeds.
                fd = OpenConfined(path, openExisting);
                if (fd >= 0 || errno != ENOENT)
                {
                    existed = true;
                    break;
                }
                // A link that leads nowhere keeps its name taken and its target missing: no file is made through it.
                if (struct stat link; lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
                {
                    // Sets the reason by hand, because lstat succeeded and errno would otherwise
                    // not describe the refusal.
                    errno = EACCES;
                    break;
                }
                fd = OpenConfined(path, flags | O_CREAT | O_EXCL, createMode);
                if (fd >= 0 || errno != EEXIST)
                    break;
            }
            break;
        }
    }
    if (fd < 0)
    {
        SetPathError(errno, path);
        return INVALID_HANDLE_VALUE;
    }
    // Reads and writes of the handle wait as Windows' do; only the open itself had to be spared the wait. A regular
    // file never waits, so only another kind (a FIFO, a device) costs the two calls.
    if (!attributesOnly && found && !S_ISREG(st.st_mode))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Share modes are reduced to two kinds of flock: 0 takes an exclusive lock, anything else a
    // shared one. While a file is open with share mode 0, a second open here with read or write
    // access fails with ERROR_SHARING_VIOLATION. The lock is advisory, so it binds only programs
    // that also use flock, and it ends when the open file is closed.
    if (!attributesOnly && flock(fd, (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
    {
        // close may change errno, so the reason is saved first.
        const int err = errno;
        close(fd);
        SetLastError(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    // Truncation waits until the share check has passed, so a refused open leaves the file as it was.
    if (((creationDisposition == CREATE_ALWAYS && existed) || creationDisposition == TRUNCATE_EXISTING) &&
        ftruncate(fd, 0) != 0)
    {
        const int err = errno;
        close(fd);
        // These two codes mean that the descriptor wasn't opened for writing, which the caller
        // knows as missing access.
        SetLastError(err == EBADF || err == EINVAL ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    // From here on the object owns the descriptor and closes it when destroyed.
    auto* object = new FileObject(fd, true, path, desiredAccess, deleteOnClose);
    // What O_CREAT made is a regular file, as is what the look-up before the open found to be one: the reads and
    // writes of the handle need not ask the system again.
    if (!existed || (found && S_ISREG(st.st_mode)))
        object->SetRegularFile();
    HANDLE handle = KernelObject::MakeHandle(object);
    SetLastError(reportExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// The lookup is by the base type IoObject, so the call reaches the Read of whatever kind of object
// the handle stands for, not only files. The reference held in ObjectRef keeps the object alive
// should another thread close the handle during the read.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    ObjectRef<IoObject> object(KernelObject::FromHandleAs<IoObject>(file));
    if (!object)
        return FALSE;
    return object->Read(buffer, bytesToRead, bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    ObjectRef<IoObject> object(KernelObject::FromHandleAs<IoObject>(file));
    if (!object)
        return FALSE;
    return object->Write(buffer, bytesToWrite, bytesWritten, overlapped);
}

DWORD GetFileType(HANDLE file)
{
    ObjectRef<IoObject> object(KernelObject::FromHandleAs<IoObject>(file));
    if (!object)
        return FILE_TYPE_UNKNOWN;
    // FILE_TYPE_UNKNOWN is also what a bad handle returns, so the last error is cleared once the
    // handle has proved valid.
    SetLastError(ERROR_SUCCESS);
    return object->FileType();
}

BOOL FlushFileBuffers(HANDLE file)
{
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(file));
    if (!object)
        return FALSE;
    // fsync answers EINVAL for descriptors that can't be synchronized, such as pipes. There is
    // nothing to flush to disk there, so that counts as success.
    if (fsync(object->Fd()) != 0 && errno != EINVAL)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod)
{
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(file));
    if (!object)
        return FALSE;
    // FILE_BEGIN, FILE_CURRENT and FILE_END are 0, 1 and 2, so one comparison of the unsigned
    // value rejects everything else.
    if (moveMethod > FILE_END)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    // Seeking past the end is allowed and doesn't change the file's size; only a later write or
    // SetEndOfFile does.
    const off_t position = lseek(object->Fd(), static_cast<off_t>(distance.QuadPart), whence);
    if (position < 0)
    {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    if (newPosition != nullptr)
        newPosition->QuadPart = position;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod)
{
    LARGE_INTEGER move;
    // With a high half, both parts go through DWORD, so that a negative low part can't spread its
    // sign over the high one: high -1 and low -10 join to -10. Without a high half, the distance
    // is a signed 32-bit number and is widened with its sign.
    move.QuadPart = distanceHigh != nullptr
                        ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                static_cast<DWORD>(distance))
                        : static_cast<LONGLONG>(distance);
    LARGE_INTEGER position;
    if (!SetFilePointerEx(file, move, &position, moveMethod))
        return INVALID_SET_FILE_POINTER;
    if (distanceHigh != nullptr)
        *distanceHigh = position.u.HighPart;
    // A valid position can have the same low half as INVALID_SET_FILE_POINTER, and only a cleared
    // last error lets the caller tell it from a failure.
    SetLastError(ERROR_SUCCESS);
    return position.u.LowPart;
}

BOOL SetEndOfFile(HANDLE file)
{
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(file));
    if (!object)
        return FALSE;
    const off_t position = lseek(object->Fd(), 0, SEEK_CUR);
    // The current position becomes the size, whether that cuts the file or extends it; bytes added
    // this way read as zeros.
    if (position < 0 || ftruncate(object->Fd(), position) != 0)
    {
        SetLastError(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size)
{
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(file));
    if (!object)
        return FALSE;
    struct stat st;
    if (fstat(object->Fd(), &st) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    size->QuadPart = st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        return INVALID_FILE_SIZE;
    if (sizeHigh != nullptr)
        *sizeHigh = static_cast<DWORD>(size.u.HighPart);
    // As with SetFilePointer, a size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE
    // unless the last error is clear.
    SetLastError(ERROR_SUCCESS);
    return size.u.LowPart;
}

namespace
{
// Shared by locking and unlocking, which differ only in the lock type and in whether to wait. The
// range starts at the offset in the OVERLAPPED, so that structure is required even though the call
// doesn't run in the background.
BOOL ChangeLock(HANDLE file, short type, bool wait, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped)
{
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(file));
    if (!object)
        return FALSE;
    if (overlapped == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG start = OffsetOf(*overlapped);
    // The check below compares with LLONG_MAX minus start, because adding start and length could
    // overflow. Start 100 with a length of all one bits exceeds the limit and becomes length 0.
    ULONGLONG length = (static_cast<ULONGLONG>(lengthHigh) << 32) | lengthLow;
    if (start > static_cast<ULONGLONG>(LLONG_MAX))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // fcntl reads length 0 as "to the end of the file", while here it means no bytes at all, so it
    // must not get that far.
    if (length == 0)
        return TRUE;
    // A range reaching beyond what Linux can express runs to the end of every possible file (length 0).
    if (length > static_cast<ULONGLONG>(LLONG_MAX) - start)
        length = 0;
    // Zeroed because open file description locks require l_pid to be 0. These locks belong to the
    // open file, not the process, so two handles opened separately in one process can block each
    // other, and closing one doesn't drop the other's locks.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(start);
    range.l_len = static_cast<off_t>(length);
    int result;
    do
        result = fcntl(object->Fd(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        // EAGAIN and EACCES both mean that somebody else holds a conflicting lock. EBADF comes
        // when the handle lacks the access the lock needs: reading for a shared lock, writing for
        // an exclusive one.
        SetLastError(errno == EAGAIN || errno == EACCES ? ERROR_LOCK_VIOLATION
                     : errno == EBADF                  ? ERROR_ACCESS_DENIED
                                                       : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped)
{
    // Without LOCKFILE_EXCLUSIVE_LOCK the lock is shared, and without LOCKFILE_FAIL_IMMEDIATELY
    // the call waits until the range is free.
    return ChangeLock(file, (flags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK,
                      !(flags & LOCKFILE_FAIL_IMMEDIATELY), lengthLow, lengthHigh, overlapped);
}

BOOL UnlockFileEx(HANDLE file, DWORD, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped)
{
    return ChangeLock(file, F_UNLCK, false, lengthLow, lengthHigh, overlapped);
}

DWORD Platform::AttributesOfPath(mode_t mode, const std::string& path)
{
    return AttributesOf(mode, BaseName(path));
}

// On success the caller receives a reference and must release it, as GetFileInformationByHandle
// does through ObjectRef. On failure the reference is given back here and the result is null, so
// st may be read only after a non-null result.
FileObject* Platform::StatHandle(HANDLE file, struct statx& st)
{
    FileObject* object = KernelObject::FromHandleAs<FileObject>(file);
    // The empty path with AT_EMPTY_PATH examines the descriptor itself, which also works for
    // O_PATH descriptors and for files renamed since they were opened.
    if (object != nullptr && statx(object->Fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    {
        SetLastErrorFromErrno();
        object->Release();
        return nullptr;
    }
    return object;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information)
{
    struct statx st;
    const ObjectRef<FileObject> object(StatHandle(file, st));
    if (!object)
        return FALSE;
    *information = BY_HANDLE_FILE_INFORMATION {};
    information->dwFileAttributes = AttributesOfPath(st.stx_mode, object->Path());
    // Not every file system records a birth time. The mask says whether one was filled in, and the
    // inode change time is used otherwise.
    information->ftCreationTime = ToFileTime((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
    information->ftLastAccessTime = ToFileTime(st.stx_atime);
    information->ftLastWriteTime = ToFileTime(st.stx_mtime);
    const ULONGLONG device = (static_cast<ULONGLONG>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    // Folds the device number into 32 bits by combining its halves: major 8 and minor 1 give 9.
    information->dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    const ULONGLONG size = S_ISDIR(st.stx_mode) ? 0 : st.stx_size;
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = st.stx_nlink;
    information->nFileIndexHigh = static_cast<DWORD>(st.stx_ino >> 32);
    information->nFileIndexLow = static_cast<DWORD>(st.stx_ino);
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    std::string path;
    if (!ResolvePath(fileName, path))
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    // stat follows links, so the mode is that of the target, while the hidden attribute comes from
    // the name in the path given.
    if (stat(path.c_str(), &st) != 0)
    {
        SetPathError(errno, path);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOfPath(st.st_mode, path);
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    std::string path;
    if (!ResolvePath(fileName, path))
        return FALSE;
    // unlink removes a symbolic link itself, not its target. For a folder Linux answers EISDIR,
    // which becomes ERROR_ACCESS_DENIED.
    if (unlink(path.c_str()) != 0)
    {
        SetPathError(errno, path);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES attributes)
{
    std::string path;
    if (!ResolvePath(pathName, path))
        return FALSE;
    // A new folder gets the mode of its creation descriptor from the start, as a new file does; the umask may
    // narrow it there, and the exact mode follows.
    mode_t described = 0;
    const bool hasMode = ModeFromSecurityAttributes(attributes, true, described);
    if (mkdir(path.c_str(), hasMode ? described : 0777) != 0)
    {
        // When making a folder, both codes concern the path above it, since the new name itself
        // isn't expected to exist.
        if (errno == ENOENT || errno == ENOTDIR)
            SetLastError(ERROR_PATH_NOT_FOUND);
        else
            SetLastError(Win32ErrorFromErrno(errno, ErrnoContext::Folder));
        return FALSE;
    }
    if (hasMode)
        chmod(path.c_str(), described);
    // The owner is applied last. If that fails, the folder, still new, is removed again, so the
    // caller isn't left with one that has the wrong owner.
    if (const DWORD error = ApplyOwnerFromSecurityAttributes(path, attributes); error != ERROR_SUCCESS)
    {
        rmdir(path.c_str());
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName)
{
    std::string path;
    if (!ResolvePath(pathName, path))
        return FALSE;
    if (rmdir(path.c_str()) != 0)
    {
        if (errno == ENOENT)
            SetPathError(errno, path);
        else
            SetLastError(Win32ErrorFromErrno(errno, ErrnoContext::Folder));
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags)
{
    std::string from, to;
    if (!ResolvePath(existingFileName, from) || !ResolvePath(newFileName, to))
        return FALSE;
    // RENAME_NOREPLACE lets the kernel refuse a taken target within the rename itself; a separate
    // check beforehand would leave a gap in which the target could appear. A move to another file
    // system fails with ERROR_NOT_SAME_DEVICE, as no copy is attempted.
    const unsigned renameFlags = (flags & MOVEFILE_REPLACE_EXISTING) ? 0 : RENAME_NOREPLACE;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), renameFlags) != 0)
    {
        if (errno == ENOENT)
            SetPathError(errno, from);
        else
            SetLastError(Win32ErrorFromErrno(errno, ErrnoContext::Folder));
        return FALSE;
    }
    return TRUE;
}

namespace
{
// An open regular file, or -1 with the last error set. Nothing planted at the path holds the caller up: a FIFO
// without a writer or reader fails at once (O_NONBLOCK) and so does anything that is not a regular file. With
// noFollow a final symbolic link is refused rather than followed.
int OpenRegularFile(const std::string& path, int flags, bool noFollow, struct stat& st)
{
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0)
    {
        // A refused link, or a FIFO with nobody at its other end.
        if ((errno == ELOOP && noFollow) || errno == ENXIO)
            SetLastError(ERROR_ACCESS_DENIED);
        else
            SetPathError(errno, path);
        return -1;
    }
    // The check is made on the open descriptor, so it concerns the very file that will be used,
    // whatever happens to the path meanwhile. st is left filled for the caller.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        SetLastError(ERROR_ACCESS_DENIED);
        close(fd);
        return -1;
    }
    return fd;
}
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists)
{
    return CopyFileExW(existingFileName, newFileName, nullptr, nullptr, nullptr,
                       failIfExists ? COPY_FILE_FAIL_IF_EXISTS : 0);
}

BOOL CopyFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, LPVOID progressRoutine, LPVOID, LPBOOL cancel,
                 DWORD flags)
{
    // Progress reports and cancelling aren't supported, so a caller that asks for them is refused
    // and not left waiting for calls that never come.
    if (progressRoutine != nullptr || cancel != nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string from, to;
    if (!ResolvePath(existingFileName, from) || !ResolvePath(newFileName, to))
        return FALSE;
    struct stat st;
    const int source = OpenRegularFile(from, O_RDONLY, (flags & COPY_FILE_COPY_SYMLINK) != 0, st);
    if (source < 0)
        return FALSE;
    // A new target is made exclusively, so that an existing one is never half overwritten when it must stay. An
    // existing one is opened without following a final link: whoever may write its folder must not be able to
    // point the copy at another file.
    bool created = true;
    // Only the nine permission bits are passed on, less what the umask removes: a source with mode
    // 04755 asks for 0755, so the set-user-ID bit isn't copied.
    int target = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (target < 0 && errno == EEXIST && !(flags & COPY_FILE_FAIL_IF_EXISTS))
    {
        created = false;
        struct stat existing;
        target = OpenRegularFile(to, O_WRONLY, true, existing);
        // Emptied only once it is known to be a regular file; O_TRUNC in the open would have acted
        // before that check.
        if (target >= 0 && ftruncate(target, 0) != 0)
        {
            SetLastError(Win32ErrorFromErrno(errno));
            close(target);
            target = -1;
        }
        // The last error is already set on both ways to get here, so this branch must return
        // without setting another from errno.
        if (target < 0)
        {
            close(source);
            return FALSE;
        }
    }
    if (target < 0)
    {
        if (errno == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else
            SetPathError(errno, to);
        close(source);
        return FALSE;
    }
    bool ok = true;
    for (;;)
    {
        // With null offsets the call uses and advances the positions of both descriptors. The
        // fallback for file systems that can't do this therefore continues with plain read and
        // write exactly where the copy stands. A result of 0 is the end of the source.
        ssize_t n = copy_file_range(source, nullptr, target, nullptr, 1 << 30, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        {
            char buffer[65536];
            n = read(source, buffer, sizeof buffer);
            for (ssize_t written = 0; n > 0 && written < n;)
            {
                const ssize_t step = write(target, buffer + written, static_cast<size_t>(n - written));
                if (step < 0)
                {
                    n = -1;
                    break;
                }
                written += step;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = n == 0;
            break;
        }
    }
    // The times are set after the last write, since writing would move the modification time
    // again. A failure to set them counts as a failed copy.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ok && futimens(target, times) == 0;
    const int error = errno;
    close(target);
    close(source);
    if (!ok)
    {
        // Only a file made by this call is removed after a failure; one that was there before
        // keeps its name.
        if (created)
            unlink(to.c_str());
        SetLastError(Win32ErrorFromErrno(error));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, LPSECURITY_ATTRIBUTES)
{
    std::string link, existing;
    if (!ResolvePath(existingFileName, existing) || !ResolvePath(fileName, link))
        return FALSE;
    // With flags 0 a symbolic link isn't followed, so the new name refers to the link itself.
    if (linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) != 0)
    {
        if (errno == EEXIST)
            SetLastError(ERROR_ALREADY_EXISTS);
        else if (errno == ENOENT)
            SetPathError(errno, access(existing.c_str(), F_OK) == 0 ? link : existing);
        else
            SetLastError(Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

// Splits the text at the last separator into a folder and a pattern, opens the folder and returns
// the first match with the handle. "C:\logs\*.txt" gives the folder "C:\logs\" and the pattern
// "*.txt"; "C:*.txt" gives "C:" and "*.txt"; a bare "*.txt" searches the current folder. The
// separator stays with the folder so that "C:\" remains a root.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData)
{
    if (fileName == nullptr || findData == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string text(fileName);
    size_t split = text.find_last_of(u"\\/");
    std::u16string folder;
    if (split != std::u16string::npos)
        folder = text.substr(0, split + 1);
    else if (text.size() >= 2 && text[1] == u':')
    {
        folder = text.substr(0, 2);
        split = 1;
    }
    else
        folder = u".";
    // Only '*' and '?' are wildcards in a Windows pattern: a '[' stands for itself.
    std::string pattern;
    // "[[]" is a set holding just the bracket, so "a[1].txt" becomes "a[[]1].txt" and matches that
    // exact name.
    for (const char c : Utf16ToUtf8(split == std::u16string::npos ? text : text.substr(split + 1)))
        pattern += c == '[' ? std::string("[[]") : std::string(1, c);
    // In Windows "*.*" also matches names without a dot, which fnmatch would leave out.
    if (pattern == "*.*")
        pattern = "*";
    std::string path;
    if (!ResolvePath(folder.c_str(), path))
        return INVALID_HANDLE_VALUE;
    int rootFd = -1;
    std::string relative;
    // The scope's descriptor is duplicated because FindObject closes the one it holds, and the
    // search can go on after the scope has ended.
    if (FindConfined(path, rootFd, relative) && (rootFd = fcntl(rootFd, F_DUPFD_CLOEXEC, 0)) < 0)
    {
        SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    const int folderFd = OpenConfined(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = folderFd >= 0 ? fdopendir(folderFd) : nullptr;
    if (dir == nullptr)
    {
        const int error = errno;
        // fdopendir takes over the descriptor only when it succeeds, so after a failure it must
        // still be closed here.
        if (folderFd >= 0)
            close(folderFd);
        if (rootFd >= 0)
            close(rootFd);
        SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(error));
        return INVALID_HANDLE_VALUE;
    }
    auto* search = new FindObject(dir, pattern, rootFd, relative);
    if (!search->Next(*findData))
    {
        // Releasing the search closes descriptors and could disturb the last error, so it is read
        // first. No match at all is ERROR_FILE_NOT_FOUND here, while FindNextFileW reports
        // ERROR_NO_MORE_FILES at the end.
        const DWORD error = GetLastError();
        search->Release();
        SetLastError(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error);
        return INVALID_HANDLE_VALUE;
    }
    return KernelObject::MakeHandle(search);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData)
{
    ObjectRef<FindObject> search(KernelObject::FromHandleAs<FindObject>(findFile));
    if (!search)
        return FALSE;
    return search->Next(*findData) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE findFile)
{
    {
        // Makes sure the handle is a search before closing it, so another kind of handle isn't
        // closed by mistake. The block drops this reference before CloseHandle runs.
        ObjectRef<FindObject> search(KernelObject::FromHandleAs<FindObject>(findFile));
        if (!search)
            return FALSE;
    }
    return CloseHandle(findFile);
}

HANDLE GetStdHandle(DWORD stdHandle)
{
    switch (stdHandle)
    {
    case STD_INPUT_HANDLE:
        // The object's own pointer serves as the handle, and repeated calls return the same one.
        return StandardStream(0);
    case STD_OUTPUT_HANDLE:
        return StandardStream(1);
    case STD_ERROR_HANDLE:
        return StandardStream(2);
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD charsToWrite, LPDWORD charsWritten, LPVOID)
{
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(console));
    if (!object)
        return FALSE;
    // Only a terminal accepts console text; for a redirected stream the call fails, and the caller
    // can use WriteFile.
    if (!isatty(object->Fd()))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::string bytes = Utf16ToUtf8(std::u16string_view(static_cast<const WCHAR*>(buffer), charsToWrite));
    if (!object->Write(bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, nullptr))
        return FALSE;
    if (charsWritten != nullptr)
        *charsWritten = charsToWrite;
    return TRUE;
}

BOOL ReadConsoleW(HANDLE console, LPVOID buffer, DWORD charsToRead, LPDWORD charsRead, LPVOID)
{
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(console));
    if (!object)
        return FALSE;
    // What did not fit the caller's buffer is handed over by the next read, as a console does.
    static std::mutex pendingLock;
    // One store for the process, whatever handle is used. Its lock is held even while waiting for
    // input, so a second reader waits until the first has its line. Empty means a new line must be
    // read; a blank line still stores "\r\n".
    static std::u16string pending;
    std::lock_guard<std::mutex> lock(pendingLock);
    if (pending.empty())
    {
        std::string line;
        char c;
        ssize_t n;
        // Reads one byte at a time, so that nothing after the line feed is taken from the
        // descriptor and lost to other readers.
        while ((n = read(object->Fd(), &c, 1)) == 1 || (n < 0 && errno == EINTR))
        {
            if (n != 1)
                continue;
            if (c == '\n')
                break;
            line.push_back(c);
        }
        if (n < 0)
        {
            SetLastError(Win32ErrorFromErrno(errno));
            return FALSE;
        }
        // Input that ends in the middle of a line still delivers what was typed; only an end with
        // nothing before it is reported as end of file.
        if (n == 0 && line.empty())
        {
            SetLastError(ERROR_HANDLE_EOF);
            return FALSE;
        }
        // A carriage return already in the input is dropped, as one is added back with the line
        // feed.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pending = Utf8ToUtf16(line) + u"\r\n";
    }
    // For the input "hi", 4 units are stored; a buffer of 3 gets "hi\r" and the next call gets
    // "\n".
    const size_t count = std::min<size_t>(pending.size(), charsToRead);
    std::memcpy(buffer, pending.data(), count * sizeof(WCHAR));
    pending.erase(0, count);
    if (charsRead != nullptr)
        *charsRead = static_cast<DWORD>(count);
    return TRUE;
}
