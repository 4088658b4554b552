// Directory change reads on inotify. Each watched directory handle has one inotify descriptor (one watch per
// folder of a subtree); a single epoll thread reads their events, turns them into the directory's records and
// completes the outstanding read, on the handle's completion port or through the OVERLAPPED's event.

#include "CompletionPort.h"
#include "DirectoryChanges.h"
#include "FileObject.h"
#include "InotifyFilter.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform
{
namespace
{
// Events that add, remove or rename an entry of a folder; Wanted judges them by the name filters
// and looks at the content filters just for the rest.
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// A change kept until a read can take it: a FILE_ACTION_ value and the path relative to the
// watched directory, with backslashes.
struct Change
{
    DWORD action;
    std::u16string name;
};

// The caller's read while it is outstanding. A null overlapped means that none is, which is the
// state Deliver restores. The buffer stays the caller's and must live until the completion.
struct PendingRead
{
    OVERLAPPED* overlapped = nullptr;
    BYTE* buffer = nullptr;
    DWORD length = 0;
};

// The record size of a name in the caller's buffer: the fixed fields, the name, rounded up to whole DWORDs.
DWORD RecordSize(const std::u16string& name)
{
    // The fixed fields take 12 bytes, so "a.txt" needs 12 + 5 * 2 = 22 bytes, rounded up to 24.
    // Keep and Fill both count with this size, so the kept total equals the bytes written.
    const DWORD size = static_cast<DWORD>(offsetof(FILE_NOTIFY_INFORMATION, FileName) + name.size() * sizeof(WCHAR));
    return (size + 3u) & ~3u;
}

// Opens a folder of the tree by its relative path, one component at a time and never through a symbolic link,
// so that a watch cannot be steered out of the watched directory.
int OpenBeneath(int rootFd, const std::string& relative)
{
    // A fresh descriptor of the root, so the loop may close each one it leaves without touching
    // rootFd. An empty path returns this one.
    int fd = openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0;
    while (fd >= 0 && at < relative.size())
    {
        size_t end = relative.find('/', at);
        if (end == std::string::npos)
            end = relative.size();
        const std::string component = relative.substr(at, end - at);
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        // Past the last component this lands beyond the end and stops the loop: for "a/b", at goes
        // 0, 2, 4 with a size of 3.
        at = end + 1;
    }
    return fd;
}

// The root's path is the empty string, so its entries get no leading slash.
std::string Join(const std::string& folder, const char* name)
{
    return folder.empty() ? std::string(name) : folder + "/" + name;
}

// The watch of one directory handle: its inotify descriptor, the folders watched, the changes kept
// between reads and the one outstanding read. It has no lock of its own; DirectoryWatches calls it
// with m_lock held.
class DirectoryWatch
{
public:
    // Takes ownership of inotifyFd and token, while dirFd stays the handle's. The capacity is the
    // buffer length of the first read and limits what is kept between reads.
    DirectoryWatch(int dirFd, int inotifyFd, bool subtree, DWORD filter, DWORD capacity, HANDLE token)
        : m_dirFd(dirFd), m_inotifyFd(inotifyFd), m_subtree(subtree), m_filter(filter), m_capacity(capacity),
          m_token(token)
    {
    }

    // Closing the inotify descriptor ends all its watches at once. An outstanding read is not
    // completed here, so Abort has to run first.
    ~DirectoryWatch()
    {
        close(m_inotifyFd);
        if (m_token != nullptr)
            CloseHandle(m_token);
        if (m_port != nullptr)
            m_port->Release();
    }

    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    int InotifyFd() const { return m_inotifyFd; }

    // An open directory that is deleted tells inotify nothing until its last descriptor closes: its parent's
    // removal of a folder is the sign to look at the directory's link count. Not possible for "/" (its own
    // parent), nor when the parent may not be read.
    void WatchParent()
    {
        const int parent = openat(m_dirFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0)
            return;
        struct stat own {};
        struct stat above {};
        // The parent of "/" is "/" itself, seen by the same inode and device; m_parentWd then
        // stays -1.
        if (fstat(m_dirFd, &own) == 0 && fstat(parent, &above) == 0 &&
            (own.st_ino != above.st_ino || own.st_dev != above.st_dev))
        {
            // inotify takes a path, not a descriptor. The /proc link leads to the very folder that
            // was opened, even if its name has since been given to another.
            const std::string self = "/proc/self/fd/" + std::to_string(parent);
            m_parentWd = inotify_add_watch(m_inotifyFd, self.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
        }
        close(parent);
    }
    bool HasRead() const { return m_read.overlapped != nullptr; }

    // Watches the folder at the relative path and, for a subtree, every folder beneath it; runs with the
    // identity of the reader, so only folders the reader may list are watched.
    bool WatchFolder(const std::string& relative)
    {
        const int fd = OpenBeneath(m_dirFd, relative);
        if (fd < 0)
            return false;
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int wd = inotify_add_watch(m_inotifyFd, self.c_str(), WatchMask(relative.empty()));
        // Kept because the recursion and close may overwrite errno, from which Start makes the
        // caller's error.
        const int err = errno;
        if (wd >= 0)
        {
            // inotify returns the same wd for a folder it already watches, so watching one twice
            // just renews its path here.
            m_folders[wd] = relative;
            // The result of the children is not looked at: a subfolder that cannot be opened is
            // left out, and the watch of its parent still stands.
            if (m_subtree)
                WatchChildren(fd, relative);
        }
        close(fd);
        errno = err;
        return wd >= 0;
    }

    void SetTarget(CompletionPort* port, ULONG_PTR key)
    {
        // The new reference is taken before the old one is dropped, so setting the same port again
        // cannot free it in between.
        port->AddRef();
        if (m_port != nullptr)
            m_port->Release();
        m_port = port;
        m_key = key;
    }

    // Takes the read; completes it at once into out when changes are already kept.
    void Queue(const PendingRead& read, std::vector<DeferredCompletion>& out)
    {
        // The caller must have checked HasRead, as a read still outstanding would be overwritten
        // here and not completed.
        m_read = read;
        __atomic_store_n(&read.overlapped->Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING), __ATOMIC_RELEASE);
        read.overlapped->InternalHigh = 0;
        Deliver(out);
    }

    // Reads every queued event of the inotify descriptor, keeps its changes and completes the read when due.
    void Drain(std::vector<DeferredCompletion>& out)
    {
        // All events are gathered before the first is handled, so that the two halves of a rename
        // stay neighbours even when they came from two calls of read.
        std::vector<char> events;
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        for (;;)
        {
            // The descriptor is non-blocking: once the queue is empty, read fails with EAGAIN and
            // the loop ends. On a blocking one the thread would hang here with the lock held.
            const ssize_t n = read(m_inotifyFd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            events.insert(events.end(), buffer, buffer + n);
        }
        // The list points into events, so it is built after that vector has stopped growing.
        std::vector<const inotify_event*> list;
        for (size_t at = 0; at + sizeof(inotify_event) <= events.size();)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
            list.push_back(event);
            // Events vary in length; len counts the name with its padding and is 0 for an event
            // without a name.
            at += sizeof(inotify_event) + event->len;
        }
        for (size_t i = 0; i < list.size(); ++i)
        {
            const inotify_event* next = i + 1 < list.size() ? list[i + 1] : nullptr;
            if (Handle(*list[i], next))
                ++i;
        }
        Deliver(out);
    }

    // The outstanding read ends with the error (closing: ERROR_OPERATION_ABORTED).
    void Abort(DWORD error, std::vector<DeferredCompletion>& out)
    {
        // The error stays set, as Deliver does not clear it: a read queued later completes at once
        // with the same error.
        m_error = error;
        Deliver(out);
    }

private:
    // Time changes are attribute events on Linux; the root's own deletion ends the watch.
    std::uint32_t WatchMask(bool root) const
    {
        // IN_ONLYDIR makes the call fail if the path is not a directory.
        std::uint32_t mask = InotifyEventsOf(m_filter) | IN_ONLYDIR;
        if (m_filter & (FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS | FILE_NOTIFY_CHANGE_CREATION))
            mask |= IN_ATTRIB;
        if (root)
            mask |= IN_DELETE_SELF;
        return mask;
    }

    // Calls WatchFolder for each subfolder, which calls back here, so the tree is walked depth
    // first with two descriptors open per level.
    void WatchChildren(int fd, const std::string& relative)
    {
        // closedir closes the descriptor given to fdopendir, and fd still belongs to WatchFolder,
        // so the listing gets one of its own.
        const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
        if (dir == nullptr)
        {
            // A failed fdopendir has not taken the descriptor over.
            if (listFd >= 0)
                close(listFd);
            return;
        }
        while (const dirent* entry = readdir(dir))
        {
            const bool self = std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0;
            // A symbolic link to a folder has the type DT_LNK and is passed over, so links cannot
            // lead the walk out of the tree or round in a circle.
            if (entry->d_type != DT_DIR || self)
                continue;
            WatchFolder(Join(relative, entry->d_name));
        }
        closedir(dir);
    }

    // A folder that appeared in the tree after the first read: watched as the reader, on this thread.
    void WatchNewFolder(const std::string& relative)
    {
        // If the reader's identity cannot be taken on, the folder stays unwatched; going on would
        // watch it with this thread's own rights.
        if (m_token != nullptr && !ImpersonateLoggedOnUser(m_token))
            return;
        // A folder moved into the tree brings its subfolders along, and the recursion takes them
        // in too.
        WatchFolder(relative);
        if (m_token != nullptr)
            RevertToSelf();
    }

    // For a folder moved to where no watch can follow its name. inotify watches stick to the
    // folder and not to its path, so without this its events would go on arriving under the old
    // path.
    void ForgetFolders(const std::string& relative)
    {
        for (auto it = m_folders.begin(); it != m_folders.end();)
        {
            // The added slash keeps siblings apart: forgetting "a" takes "a/b" but not "ab".
            if (it->second == relative || it->second.starts_with(relative + "/"))
            {
                // The removal queues an IN_IGNORED for this wd; Handle no longer finds it in
                // m_folders and drops it.
                inotify_rm_watch(m_inotifyFd, it->first);
                it = m_folders.erase(it);
            }
            else
                ++it;
        }
    }

    // The watches themselves survive a rename, so just the paths change: from "a" to "c/d", the
    // folder "a/b" becomes "c/d" + "/b" = "c/d/b".
    void RenameFolders(const std::string& from, const std::string& to)
    {
        for (auto& [wd, folder] : m_folders)
        {
            if (folder == from)
                folder = to;
            else if (folder.starts_with(from + "/"))
                folder = to + folder.substr(from.size());
        }
    }

    // Whether the reader's filter asks for a record of this event. Handle updates the watched
    // folders without regard to the answer.
    bool Wanted(std::uint32_t mask) const
    {
        if (mask & kNameEvents)
            return m_filter & ((mask & IN_ISDIR) ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
        if (mask & IN_MODIFY)
            return m_filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
        // IN_ATTRIB does not say which attribute changed, so one filter bit out of this group is
        // enough.
        if (mask & IN_ATTRIB)
            return m_filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                               FILE_NOTIFY_CHANGE_CREATION);
        if (mask & IN_ACCESS)
            return m_filter & FILE_NOTIFY_CHANGE_LAST_ACCESS;
        return false;
    }

    // Adds a record for the next read, or turns to overflow when the records would exceed
    // m_capacity.
    void Keep(DWORD action, const std::string& relative)
    {
        // After a loss further changes are of no use, as the reader must list the directory again;
        // Deliver ends this state.
        if (m_overflow)
            return;
        std::u16string name = Utf8ToUtf16(relative);
        for (char16_t& c : name)
            if (c == u'/')
                c = u'\\';
        const DWORD size = RecordSize(name);
        // With a capacity of 64 and records of 24 bytes, two are kept (48); the third would make
        // 72, so all three are lost.
        if (m_keptBytes + size > m_capacity)
        {
            // More than the reader's buffer holds: they are dropped and the next read says so.
            m_changes.clear();
            m_keptBytes = 0;
            m_overflow = true;
            return;
        }
        m_keptBytes += size;
        m_changes.push_back({action, std::move(name)});
    }

    // One event; true when it consumed the next one too (the second half of a rename).
    bool Handle(const inotify_event& event, const inotify_event* next)
    {
        // This test has to come first: an overflow event has the wd -1, which equals m_parentWd
        // when the parent is not watched.
        if (event.mask & IN_Q_OVERFLOW)
        {
            m_changes.clear();
            m_keptBytes = 0;
            m_overflow = true;
            return false;
        }
        if (event.wd == m_parentWd)
        {
            struct stat own {};
            // The event may concern a sibling, so the link count decides: it is 0 once the
            // directory is removed. A directory that was just moved keeps its links and its watch
            // goes on.
            if ((event.mask & IN_ISDIR) && fstat(m_dirFd, &own) == 0 && own.st_nlink == 0)
                m_error = ERROR_ACCESS_DENIED;
            return false;
        }
        const auto folder = m_folders.find(event.wd);
        // Events still queued for a watch that has been given up.
        if (folder == m_folders.end())
            return false;
        if (event.mask & IN_IGNORED)
        {
            // The watched directory itself is gone; a subfolder's watch just ends.
            if (folder->second.empty())
                m_error = ERROR_ACCESS_DENIED;
            m_folders.erase(folder);
            return false;
        }
        // Without a name the event concerns the watched folder itself, not an entry in it. The
        // root's IN_DELETE_SELF ends here; the IN_IGNORED that follows it sets the error.
        if (event.len == 0)
            return false;
        const std::string relative = Join(folder->second, event.name);
        const bool isFolder = event.mask & IN_ISDIR;
        if (event.mask & IN_MOVED_FROM)
        {
            // The cookie ties the two halves of one rename together. If the other half does not
            // come next, the entry is treated as removed, and an IN_MOVED_TO by itself as added.
            if (next != nullptr && (next->mask & IN_MOVED_TO) && next->cookie == event.cookie && next->len > 0)
            {
                const auto target = m_folders.find(next->wd);
                if (target != m_folders.end())
                {
                    const std::string to = Join(target->second, next->name);
                    // Done even when no record is wanted, and before the next event is handled,
                    // because later events from inside the folder must be given the new path.
                    if (isFolder)
                        RenameFolders(relative, to);
                    if (Wanted(event.mask))
                    {
                        Keep(FILE_ACTION_RENAMED_OLD_NAME, relative);
                        Keep(FILE_ACTION_RENAMED_NEW_NAME, to);
                    }
                    return true;
                }
            }
            if (isFolder)
                ForgetFolders(relative);
            if (Wanted(event.mask))
                Keep(FILE_ACTION_REMOVED, relative);
            return false;
        }
        // Before the filter is asked: what happens inside the new folder may be wanted even if its
        // own appearance is not.
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && isFolder && m_subtree)
            WatchNewFolder(relative);
        if (!Wanted(event.mask))
            return false;
        if (event.mask & (IN_CREATE | IN_MOVED_TO))
            Keep(FILE_ACTION_ADDED, relative);
        else if (event.mask & IN_DELETE)
            Keep(FILE_ACTION_REMOVED, relative);
        else
            Keep(FILE_ACTION_MODIFIED, relative);
        return false;
    }

    // Completes the outstanding read when there is something to tell.
    void Deliver(std::vector<DeferredCompletion>& out)
    {
        // Without a read the changes stay kept for the next one; without news the read stays
        // outstanding.
        if (m_read.overlapped == nullptr || (m_changes.empty() && !m_overflow && m_error == ERROR_SUCCESS))
            return;
        DWORD bytes = 0;
        DWORD error = m_error;
        // Success with 0 bytes is how the reader learns that changes were lost, be it by an
        // overflow or because Fill found the buffer too small.
        if (error == ERROR_SUCCESS && !m_overflow)
            bytes = Fill();
        m_overflow = false;
        m_changes.clear();
        m_keptBytes = 0;
        // The completion gets a reference of its own, since Forget deletes the watch, and its
        // reference with it, before the completions are delivered.
        if (m_port != nullptr)
            m_port->AddRef();
        out.push_back({m_port, m_key, m_read.overlapped, error, bytes});
        m_read = PendingRead();
    }

    // Writes the kept changes into the read's buffer; 0 when they do not fit (the reader learns that changes
    // were lost).
    DWORD Fill()
    {
        DWORD total = 0;
        for (const Change& change : m_changes)
            total += RecordSize(change.name);
        // A later read may bring a smaller buffer than the first one, whose length set m_capacity.
        // The sum is checked up front so that no part of a list is written.
        if (total > m_read.length)
            return 0;
        BYTE* at = m_read.buffer;
        FILE_NOTIFY_INFORMATION* last = nullptr;
        for (const Change& change : m_changes)
        {
            auto* record = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(at);
            const DWORD size = RecordSize(change.name);
            // Clears the padding after the name as well, so no old bytes remain in the record.
            std::memset(at, 0, size);
            record->NextEntryOffset = size;
            record->Action = change.action;
            record->FileNameLength = static_cast<DWORD>(change.name.size() * sizeof(WCHAR));
            std::memcpy(record->FileName, change.name.data(), record->FileNameLength);
            last = record;
            at += size;
        }
        // The last record is marked by offset 0: records of 24 and 28 bytes get the offsets 24 and
        // 0, and the total is 52.
        if (last != nullptr)
            last->NextEntryOffset = 0;
        return total;
    }

    // Borrowed from the file object, not closed here; Forget has to delete the watch before this
    // number can stand for another file.
    const int m_dirFd;
    const int m_inotifyFd;
    const bool m_subtree;
    const DWORD m_filter;
    const DWORD m_capacity;
    // The first reader's impersonation token, or null if that thread had none; used for folders
    // that appear later.
    const HANDLE m_token;
    CompletionPort* m_port = nullptr;
    ULONG_PTR m_key = 0;
    // Watch descriptor to path relative to the root, with slashes; the root's own path is empty.
    std::map<int, std::string> m_folders;
    int m_parentWd = -1;
    std::deque<Change> m_changes;
    // The sum of RecordSize over m_changes, at most m_capacity.
    DWORD m_keptBytes = 0;
    bool m_overflow = false;
    DWORD m_error = ERROR_SUCCESS;
    PendingRead m_read;
};

// Every watched directory of the process, by the descriptor of its handle; one epoll thread reads their events.
class DirectoryWatches
{
public:
    static DirectoryWatches& Instance()
    {
        // Not deleted, because the detached thread uses the object for as long as the process
        // runs.
        static auto* watches = Made(new DirectoryWatches);
        return *watches;
    }

    // Null until a directory handle has joined a port or been read: closing other files costs nothing.
    static DirectoryWatches* IfMade()
    {
        return s_made.load(std::memory_order_acquire);
    }

    // The target is stored even if the directory is not watched yet; Start hands it to the watch
    // at the first read.
    void Associate(int fd, CompletionPort* port, ULONG_PTR key)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Target& target = m_targets[fd];
        port->AddRef();
        if (target.port != nullptr)
            target.port->Release();
        target.port = port;
        target.key = key;
        if (auto it = m_watches.find(fd); it != m_watches.end())
            it->second->SetTarget(port, key);
    }

    BOOL Read(int fd, const PendingRead& read, bool subtree, DWORD filter)
    {
        std::vector<DeferredCompletion> completions;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto it = m_watches.find(fd);
            if (it == m_watches.end())
            {
                // The first read fixes subtree, filter and capacity for the life of the handle;
                // the values of later reads are not used.
                DirectoryWatch* watch = Start(fd, subtree, filter, read.length);
                if (watch == nullptr)
                    return FALSE;
                it = m_watches.emplace(fd, watch).first;
            }
            if (it->second->HasRead())
            {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            it->second->Queue(read, completions);
        }
        // Delivered after the lock is released, so the work on ports and events does not hold up
        // the other watches.
        DeliverCompletions(completions);
        return TRUE;
    }

    // Has to run before the descriptor number can be used again; a new file under that number
    // would otherwise inherit the old port and watch.
    void Forget(int fd)
    {
        std::vector<DeferredCompletion> completions;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (auto target = m_targets.find(fd); target != m_targets.end())
            {
                target->second.port->Release();
                m_targets.erase(target);
            }
            auto it = m_watches.find(fd);
            if (it == m_watches.end())
                return;
            DirectoryWatch* watch = it->second;
            // Before the delete, as the watch holds the outstanding read that must be completed.
            watch->Abort(ERROR_OPERATION_ABORTED, completions);
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, watch->InotifyFd(), nullptr);
            // Run may already have an event for this descriptor in hand and be waiting for the
            // lock; without the entry it skips it.
            m_byInotify.erase(watch->InotifyFd());
            m_watches.erase(it);
            delete watch;
        }
        DeliverCompletions(completions);
    }

private:
    struct Target
    {
        CompletionPort* port = nullptr; // counted
        ULONG_PTR key = 0;
    };

    DirectoryWatches() : m_epoll(epoll_create1(EPOLL_CLOEXEC))
    {
        // Started in the constructor's body, when the epoll descriptor, the lock and the maps
        // already exist.
        std::thread([this] { Run(); }).detach();
    }

    static DirectoryWatches* Made(DirectoryWatches* watches)
    {
        s_made.store(watches, std::memory_order_release);
        return watches;
    }

    // Sets up the watch of the directory on the calling (reading) thread; the lock is held.
    DirectoryWatch* Start(int fd, bool subtree, DWORD filter, DWORD capacity)
    {
        const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotifyFd < 0)
        {
            SetLastErrorFromErrno();
            return nullptr;
        }
        HANDLE token = nullptr;
        // A thread without an impersonation token is an ordinary case, so the failure of
        // OpenThreadToken must not show in the caller's last error.
        const DWORD error = GetLastError();
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &token))
            token = nullptr;
        SetLastError(error);
        auto* watch = new DirectoryWatch(fd, inotifyFd, subtree, filter, capacity, token);
        if (!watch->WatchFolder(std::string()))
        {
            // Before the delete, whose close could change errno.
            SetLastErrorFromErrno();
            delete watch;
            return nullptr;
        }
        watch->WatchParent();
        if (auto target = m_targets.find(fd); target != m_targets.end())
            watch->SetTarget(target->second.port, target->second.key);
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = inotifyFd;
        // Level-triggered: events that came in between adding the watches and this call are still
        // reported.
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, inotifyFd, &event);
        // Run needs this entry and the one Read adds to m_watches; the lock, held across both,
        // keeps it from seeing one without the other.
        m_byInotify[inotifyFd] = fd;
        return watch;
    }

    void Run()
    {
        // A Linux thread begins with the credentials of its creator, here whichever thread first
        // called Instance, and that one may be impersonating a user.
        DropInheritedThreadIdentity();
        epoll_event events[32];
        for (;;)
        {
            // An interrupted wait returns -1; the loop below then runs zero times and the wait
            // starts again.
            const int count = epoll_wait(m_epoll, events, 32, -1);
            std::vector<DeferredCompletion> completions;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                for (int i = 0; i < count; ++i)
                {
                    const auto owner = m_byInotify.find(events[i].data.fd);
                    if (owner == m_byInotify.end())
                        continue;
                    m_watches.at(owner->second)->Drain(completions);
                }
            }
            DeliverCompletions(completions);
        }
    }

    const int m_epoll;
    std::mutex m_lock;
    // By the directory's descriptor; the watches are owned and deleted in Forget.
    std::map<int, DirectoryWatch*> m_watches;
    // From the inotify descriptor, which epoll reports, to the directory's descriptor.
    std::map<int, int> m_byInotify;
    std::map<int, Target> m_targets;
    static inline std::atomic<DirectoryWatches*> s_made {nullptr};
};

// Directory handles join a completion port here.
bool AssociateDirectoryHandle(HANDLE handle, CompletionPort* port, ULONG_PTR key)
{
    // A handle that is no directory is answered with false and not with an error, so the caller's
    // last error is put back.
    const DWORD error = GetLastError();
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(handle));
    SetLastError(error);
    struct stat st {};
    if (!object || fstat(object->Fd(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    DirectoryWatches::Instance().Associate(object->Fd(), port, key);
    return true;
}

// The initializer runs the registration when the program or library is loaded; the comma
// expression merely gives the constant a value.
const bool g_associatorRegistered = (RegisterPortAssociator(AssociateDirectoryHandle), true);
}

// Closing a file must not create the watches and their thread, hence IfMade and not Instance.
void ForgetDirectoryWatch(int fd)
{
    if (DirectoryWatches* watches = DirectoryWatches::IfMade())
        watches->Forget(fd);
}
}

BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree, DWORD notifyFilter,
                           LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    using namespace Platform;
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    ObjectRef<FileObject> object(KernelObject::FromHandleAs<FileObject>(directory));
    if (!object)
        return FALSE;
    // Reads are asynchronous here: a synchronous call or a completion routine is refused.
    if (overlapped == nullptr || completionRoutine != nullptr)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    struct stat st {};
    if (fstat(object->Fd(), &st) != 0 || !S_ISDIR(st.st_mode))
    {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // A filter that maps to no inotify event would leave the read waiting for something that
    // cannot come.
    if (buffer == nullptr || bufferLength == 0 || InotifyEventsOf(notifyFilter) == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // TRUE means the read was accepted, even if kept changes complete it at once; the byte count
    // comes with the completion and bytesReturned stays 0.
    return DirectoryWatches::Instance().Read(object->Fd(),
                                             PendingRead {overlapped, static_cast<BYTE*>(buffer), bufferLength},
                                             watchSubtree != FALSE, notifyFilter);
}
