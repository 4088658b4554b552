// Folder change notifications on inotify: the inotify descriptor is the handle's wait descriptor, and a wait
// reads the events off it to decide whether a change the filter names has happened.

#include "InotifyFilter.h"
#include "KernelObject.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"

#include <cerrno>
#include <climits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using Platform::InotifyEventsOf;

bool Matches(const inotify_event& event, DWORD filter)
{
    // The watched folder itself going away or the queue overflowing: something changed, whatever it was.
    if (event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
        return true;
    // inotify reports files and folders with the same events and tells them apart by IN_ISDIR, so
    // the filter's two name flags are checked against that bit.
    const bool nameChange = (event.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0;
    if (nameChange)
    {
        const DWORD wanted = (event.mask & IN_ISDIR) ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
        if (filter & wanted)
            return true;
        // An entry moved in counts as created, like a new one; deletions and moves out do not.
        if ((filter & FILE_NOTIFY_CHANGE_CREATION) && (event.mask & (IN_CREATE | IN_MOVED_TO)))
            return true;
    }
    // Name events were decided above. Left in the mask, the creation of a folder could match a
    // filter that asked for file names only.
    const std::uint32_t nameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ISDIR;
    return (event.mask & ~nameEvents & InotifyEventsOf(filter)) != 0;
}

// The handle stays signalled until Reset, however many waits succeed on it. A change found while
// it is already signalled is kept in m_again, and the next Reset uses that up: after changes A and
// B, seen by separate waits, the first Reset leaves the handle signalled and the second clears it.
class ChangeNotification : public Platform::KernelObject
{
public:
    ChangeNotification(int fd, DWORD filter) : m_fd(fd), m_filter(filter) {}

    int WaitDescriptor() const override { return m_fd; }

    bool TryAcquire() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Reading the events makes the descriptor unreadable again, so from here on the flag, not
        // the descriptor, says that a change has happened.
        if (Drain())
        {
            if (m_signalled)
                m_again = true;
            m_signalled = true;
        }
        return m_signalled;
    }

    void Reset()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Takes in what was queued since the last wait, so that a change arriving while the handle
        // was signalled signals it again at once.
        if (Drain() && m_signalled)
            m_again = true;
        m_signalled = m_again;
        m_again = false;
    }

protected:
    ~ChangeNotification() override { close(m_fd); }

private:
    // Reads every queued event; true when one of them is a change the filter names.
    bool Drain()
    {
        bool changed = false;
        // Room for one event with the longest name, since a read fails when the next event does
        // not fit. The alignment allows the cast to inotify_event below.
        alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
        for (;;)
        {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            // The descriptor does not block, so an empty queue ends the loop with an error from
            // read rather than a wait.
            if (n <= 0)
                return changed;
            for (ssize_t at = 0; at < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Once a match is found the rest is still read, only no longer examined, so that
                // no old event is left in the queue.
                changed = changed || Matches(*event, m_filter);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    const int m_fd;
    const DWORD m_filter;
    std::mutex m_lock;
    bool m_signalled = false;
    bool m_again = false;
};
}

HANDLE FindFirstChangeNotificationW(LPCWSTR pathName, BOOL watchSubtree, DWORD notifyFilter)
{
    if (pathName == nullptr || InotifyEventsOf(notifyFilter) == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // An inotify watch covers one folder and not those below it, so a subtree is refused rather
    // than watched in part.
    if (watchSubtree)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (const DWORD error = Platform::ToLinuxPath(pathName, path); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
    {
        SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    if (!S_ISDIR(info.st_mode))
    {
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    // Drain reads until nothing is left while holding the lock; a blocking descriptor would hang
    // it there.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
    {
        SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    // The self events let Matches see the folder vanish, whatever the filter. IN_ONLYDIR makes the
    // watch fail if the path stopped being a folder after the check above.
    const std::uint32_t mask = InotifyEventsOf(notifyFilter) | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (inotify_add_watch(fd, path.c_str(), mask) < 0)
    {
        SetLastErrorFromErrno();
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    // From here the object owns the descriptor and closes it in its destructor.
    return Platform::KernelObject::MakeHandle(new ChangeNotification(fd, notifyFilter));
}

BOOL FindNextChangeNotification(HANDLE changeHandle)
{
    Platform::ObjectRef<ChangeNotification> object(
        Platform::KernelObject::FromHandleAs<ChangeNotification>(changeHandle));
    if (!object)
        return FALSE;
    object->Reset();
    return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE changeHandle)
{
    // Looked up only to make sure that the handle is a change notification before it is closed.
    Platform::ObjectRef<ChangeNotification> object(
        Platform::KernelObject::FromHandleAs<ChangeNotification>(changeHandle));
    if (!object)
        return FALSE;
    return CloseHandle(changeHandle);
}
