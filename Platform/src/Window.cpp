/*
 * Provides Win32 windows, posted messages and timers without any display: a window is a table
 * record that ties a handle to a procedure and to the queue of the thread that created it. Posting
 * a message or setting a timer looks the window up, then changes its queue and announces the
 * change; the owning thread takes messages out again and dispatches them to the procedure. The
 * tables have one lock and each queue has its own, and no function here holds both at once. Window
 * procedures run with neither lock held, because they may call back into these functions.
 */
#include "KernelObject.h"
#include "Win32/Errors.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"
#include "Win32/Window.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Timer
{
    std::chrono::milliseconds interval;
    // A timer stays in the map after it fires; NextMessage moves this time forward when it removes
    // the WM_TIMER message.
    Clock::time_point due;
};

// One thread's message queue: posted messages first, then due timers, then the quit request. Every change is
// announced on the condition (for GetMessageW) and on an eventfd (for MsgWaitForMultipleObjects, which polls it
// beside the kernel objects).
struct MessageQueue
{
    std::mutex lock;
    std::condition_variable posted;
    std::deque<MSG> messages;
    // The window and the id together are the key, so two windows can use the same timer id.
    std::map<std::pair<HWND, UINT_PTR>, Timer> timers;
    bool quit = false;
    int exitCode = 0;
    // The counter adds up announcements and one read resets it: three posts leave 3, and a single
    // read returns 3 and leaves 0. Non-blocking mode matters because TryAcquire reads it even when
    // nothing was written.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    MessageQueue() = default;
    // A copy would share the descriptor and close it a second time.
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;
    ~MessageQueue()
    {
        if (wake >= 0)
            close(wake);
    }

    // Called with the lock held.
    void Announce()
    {
        posted.notify_all();
        const uint64_t one = 1;
        if (wake >= 0)
            [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
    }

    // Called with the lock held: a posted message, a due timer or the quit request waits; otherwise the time
    // of the earliest timer.
    bool HasInput(Clock::time_point& earliest) const
    {
        // The maximum stands for "no timer". When the function returns true the value may be
        // anything up to that point of the scan, so callers use it only after false.
        earliest = Clock::time_point::max();
        if (!messages.empty() || quit)
            return true;
        const auto now = Clock::now();
        for (const auto& [key, timer] : timers)
        {
            if (timer.due <= now)
                return true;
            earliest = std::min(earliest, timer.due);
        }
        return false;
    }
};

struct WindowRecord
{
    // Shared with the owning thread's holder, so that a poster who has fetched the queue can still
    // lock it while that thread ends.
    std::shared_ptr<MessageQueue> queue;
    // Copied from the class at creation, so unregistering the class leaves existing windows
    // working.
    WNDPROC procedure;
    DWORD owner;
    LONG_PTR userData = 0;
};

struct ClassLess
{
    bool operator()(const std::u16string& a, const std::u16string& b) const { return Utf16CompareNoCase(a, b) < 0; }
};

// Window classes are registered by start-up code of other modules, so the tables exist from their first use on.
struct WindowTables
{
    std::mutex lock;
    std::map<std::u16string, WNDPROC, ClassLess> classes;
    std::map<HWND, WindowRecord> windows;
    // Handles go up in steps of 4 (0x10000, 0x10004, 0x10008) and are not given out again, so a
    // stale handle cannot reach a newer window. Null is below the first one and is therefore
    // refused as unknown.
    UINT_PTR nextWindow = 0x10000;
    ATOM nextAtom = 0xC000;
};

WindowTables& Tables()
{
    // Allocated once and not deleted, because ThreadQueueHolder destructors still need the tables
    // when threads end late in the life of the process.
    static auto* tables = new WindowTables;
    return *tables;
}

// A thread's queue; when the thread ends, its windows go with it, as on Windows, so that nobody waits for an
// answer from a thread that is gone.
struct ThreadQueueHolder
{
    std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();

    ~ThreadQueueHolder()
    {
        auto& t = Tables();
        std::lock_guard<std::mutex> lock(t.lock);
        for (auto it = t.windows.begin(); it != t.windows.end();)
            it = it->second.queue == queue ? t.windows.erase(it) : std::next(it);
    }
};

std::shared_ptr<MessageQueue> ThreadQueue()
{
    // Built at the thread's first call, so a thread that uses none of these functions gets no
    // queue and no eventfd.
    thread_local ThreadQueueHolder holder;
    return holder.queue;
}

// The queue of a live window, or null with ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<MessageQueue> QueueOf(HWND window)
{
    auto& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.windows.find(window);
    if (it == t.windows.end())
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return it->second.queue;
}

MSG MakeMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return MSG {window, message, wParam, lParam, GetTickCount(), POINT {0, 0}};
}

// Takes the next message of the calling thread's queue; waits for one when asked to.
bool NextMessage(MSG& out, bool wait, bool remove)
{
    // Holding a shared reference keeps the lock and the condition alive for the whole wait.
    const auto queue = ThreadQueue();
    std::unique_lock<std::mutex> lock(queue->lock);
    for (;;)
    {
        if (!queue->messages.empty())
        {
            out = queue->messages.front();
            if (remove)
                queue->messages.pop_front();
            return true;
        }
        const auto now = Clock::now();
        auto earliest = Clock::time_point::max();
        // The map runs in order of window and id, so of two timers that are due the one with the
        // lower key is delivered first, even if the other fell due earlier.
        for (auto& [key, timer] : queue->timers)
        {
            if (timer.due <= now)
            {
                out = MakeMessage(key.first, WM_TIMER, key.second, 0);
                // Counted from now and not from the old due time, so missed periods merge into one
                // message: with a 100 ms interval, a timer due at 1000 and taken at 1350 is next
                // due at 1450.
                if (remove)
                    timer.due = now + timer.interval;
                return true;
            }
            earliest = std::min(earliest, timer.due);
        }
        // Looked at last, so messages posted before or after PostQuitMessage are still delivered
        // ahead of WM_QUIT.
        if (queue->quit)
        {
            out = MakeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(queue->exitCode), 0);
            if (remove)
                queue->quit = false;
            return true;
        }
        if (!wait)
            return false;
        // Every wake-up, spurious ones included, goes back to the top and scans again, which also
        // picks up a timer that was set or changed during the wait.
        if (earliest == Clock::time_point::max())
            queue->posted.wait(lock);
        else
            queue->posted.wait_until(lock, earliest);
    }
}
}

ATOM RegisterClassW(const WNDCLASSW* windowClass)
{
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr || windowClass->lpfnWndProc == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    // When the name is already present, emplace leaves the stored procedure untouched and reports
    // false.
    if (!t.classes.emplace(windowClass->lpszClassName, windowClass->lpfnWndProc).second)
    {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    return t.nextAtom++;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE)
{
    auto& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    if (className == nullptr || t.classes.erase(className) == 0)
    {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    return TRUE;
}

// Style, title, position, parent and creation parameter are ignored, and the procedure receives no
// creation message. The calling thread becomes the owner: its queue receives the window's
// messages, and DestroyWindow accepts no other thread.
HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR, DWORD, int, int, int, int, HWND, HANDLE, HINSTANCE, LPVOID)
{
    auto& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = className != nullptr ? t.classes.find(className) : t.classes.end();
    if (it == t.classes.end())
    {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return nullptr;
    }
    HWND window = reinterpret_cast<HWND>(t.nextWindow);
    t.nextWindow += 4;
    t.windows.emplace(window, WindowRecord {ThreadQueue(), it->second, GetCurrentThreadId()});
    return window;
}

BOOL DestroyWindow(HWND window)
{
    WNDPROC procedure;
    std::shared_ptr<MessageQueue> queue;
    {
        auto& t = Tables();
        std::lock_guard<std::mutex> lock(t.lock);
        auto it = t.windows.find(window);
        if (it == t.windows.end())
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (it->second.owner != GetCurrentThreadId())
        {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Copied out so that the lock can be dropped before the call; the table mutex is not
        // recursive, and a WM_DESTROY handler that calls GetWindowLongPtrW or KillTimer would
        // otherwise block on it.
        procedure = it->second.procedure;
        queue = it->second.queue;
    }
    // The window is still in the table here, so its handler can read the user data and post
    // messages.
    procedure(window, WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> lock(queue->lock);
        // Done after the handler, so a timer set during WM_DESTROY goes too. Messages already
        // posted stay queued, and DispatchMessageW drops them because the handle is no longer
        // found.
        for (auto it = queue->timers.begin(); it != queue->timers.end();)
            it = it->first.first == window ? queue->timers.erase(it) : std::next(it);
    }
    auto& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    t.windows.erase(window);
    return TRUE;
}

BOOL IsWindow(HWND window)
{
    auto& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    return t.windows.count(window) != 0;
}

// No message has a default action here: WM_CLOSE, for one, does not destroy the window, so a
// procedure must do that itself.
LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM)
{
    return 0;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value)
{
    auto& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.windows.find(window);
    if (it == t.windows.end() || index != GWLP_USERDATA)
    {
        SetLastError(it == t.windows.end() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    const LONG_PTR previous = it->second.userData;
    it->second.userData = value;
    // Zero is also a valid previous value, so a caller tells success from failure by the last
    // error, which must be cleared here.
    SetLastError(ERROR_SUCCESS);
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index)
{
    auto& t = Tables();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.windows.find(window);
    if (it == t.windows.end() || index != GWLP_USERDATA)
    {
        SetLastError(it == t.windows.end() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    return it->second.userData;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto queue = QueueOf(window);
    if (!queue)
        return FALSE;
    // The window may be destroyed between the lookup and this lock. The message then merely waits
    // in the queue until dispatch ignores it.
    std::lock_guard<std::mutex> lock(queue->lock);
    queue->messages.push_back(MakeMessage(window, message, wParam, lParam));
    queue->Announce();
    return TRUE;
}

// Sets a flag instead of queueing a message, so repeated calls before WM_QUIT is taken give one
// WM_QUIT with the latest exit code.
void PostQuitMessage(int exitCode)
{
    const auto queue = ThreadQueue();
    std::lock_guard<std::mutex> lock(queue->lock);
    queue->quit = true;
    queue->exitCode = exitCode;
    queue->Announce();
}

// The window and message range filters are ignored. The result is TRUE or FALSE, without the -1
// that Windows can return.
BOOL GetMessageW(LPMSG message, HWND, UINT, UINT)
{
    NextMessage(*message, true, true);
    return message->message == WM_QUIT ? FALSE : TRUE;
}

// Without PM_REMOVE nothing changes: a due timer stays due and the quit request stays set, so the
// next call reports the same input. WM_QUIT counts as a message and gives TRUE.
BOOL PeekMessageW(LPMSG message, HWND, UINT, UINT, UINT removeMessage)
{
    return NextMessage(*message, false, (removeMessage & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*)
{
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* message)
{
    WNDPROC procedure;
    {
        auto& t = Tables();
        std::lock_guard<std::mutex> lock(t.lock);
        auto it = t.windows.find(message->hwnd);
        if (it == t.windows.end())
            return 0;
        // Copied under the lock and called outside it, as in DestroyWindow. A message without a
        // window, such as WM_QUIT, has already ended in the return above.
        procedure = it->second.procedure;
    }
    return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

// Callbacks are refused, so a timer shows itself only as WM_TIMER with the id in wParam. Using the
// same window and id again replaces the interval and restarts the period.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc)
{
    if (timerProc != nullptr || id == 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto queue = QueueOf(window);
    if (!queue)
        return 0;
    // Shorter periods are raised to 10 ms: 0 and 1 both become 10, while 25 stays 25.
    const std::chrono::milliseconds interval(std::max<UINT>(elapse, 10));
    std::lock_guard<std::mutex> lock(queue->lock);
    queue->timers[{window, id}] = Timer {interval, Clock::now() + interval};
    // A thread already waiting chose its end time without this timer and must work it out again.
    queue->Announce();
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR id)
{
    const auto queue = QueueOf(window);
    if (!queue)
        return FALSE;
    // No announcement is needed: a waiter that wakes at the removed timer's time finds nothing and
    // waits on.
    std::lock_guard<std::mutex> lock(queue->lock);
    return queue->timers.erase({window, id}) != 0 ? TRUE : FALSE;
}

// The descriptor belongs to the queue, which closes it; callers may poll it but must not close it.
int Platform::ThreadMessageQueueDescriptor()
{
    return ThreadQueue()->wake;
}

DWORD Platform::ThreadMessageQueueTimerDelay()
{
    const auto queue = ThreadQueue();
    Clock::time_point earliest;
    std::lock_guard<std::mutex> lock(queue->lock);
    if (queue->HasInput(earliest))
        return 0;
    if (earliest == Clock::time_point::max())
        return INFINITE;
    // Rounded up so that a poll does not end just before the timer: 2.3 ms left gives 3. The clock
    // has moved on since HasInput read it, so a negative rest is raised to 0.
    return static_cast<DWORD>(
        std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count()));
}

namespace
{
// The calling thread's message queue as a waitable object: signalled while it holds input.
class QueueInput : public Platform::KernelObject
{
public:
    explicit QueueInput(std::shared_ptr<MessageQueue> queue) : m_queue(std::move(queue)) {}

    int WaitDescriptor() const override { return m_queue->wake; }

    bool TryAcquire() override
    {
        uint64_t count;
        // The eventfd is emptied before the queue is examined. In the other order, a message
        // posted between the check and the read would lose its wake-up.
        [[maybe_unused]] const ssize_t n = read(m_queue->wake, &count, sizeof count);
        Clock::time_point earliest;
        std::lock_guard<std::mutex> lock(m_queue->lock);
        return m_queue->HasInput(earliest);
    }

    // The due time of the earliest window timer; now when input is waiting already.
    Clock::time_point NextTimer() const
    {
        Clock::time_point earliest;
        std::lock_guard<std::mutex> lock(m_queue->lock);
        return m_queue->HasInput(earliest) ? Clock::now() : earliest;
    }

private:
    std::shared_ptr<MessageQueue> m_queue;
};
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask)
{
    // One place is kept for the queue, so count must stay below the limit. Waiting for all objects
    // together is not supported.
    if (waitAll || count >= MAXIMUM_WAIT_OBJECTS || (count != 0 && handles == nullptr))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<Platform::KernelObject*> objects;
    for (DWORD i = 0; i < count; ++i)
    {
        Platform::KernelObject* object = Platform::KernelObject::FromHandle(handles[i]);
        if (object == nullptr || object->WaitDescriptor() < 0)
        {
            if (object != nullptr)
            {
                object->Release();
                SetLastError(ERROR_INVALID_HANDLE);
            }
            for (Platform::KernelObject* taken : objects)
                taken->Release();
            return WAIT_FAILED;
        }
        objects.push_back(object);
    }
    QueueInput* input = nullptr;
    if (wakeMask != 0)
    {
        input = new QueueInput(ThreadQueue());
        // Appended after the caller's handles, so the queue's index in the array equals count.
        objects.push_back(input);
    }
    const auto deadline = milliseconds == INFINITE ? Clock::time_point::max()
                                                   : Clock::now() + std::chrono::milliseconds(milliseconds);
    DWORD result = WAIT_TIMEOUT;
    for (;;)
    {
        // A window timer falls due without anyone writing the queue's eventfd: the wait ends at its due time
        // at the latest and looks again.
        auto until = deadline;
        if (input != nullptr)
            until = std::min(until, input->NextTimer());
        DWORD slice = INFINITE;
        if (until != Clock::time_point::max())
        {
            // Rounded up to whole milliseconds, so the last fraction before the due time is slept
            // through and not spent in zero-length waits.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            slice = left > 0 ? static_cast<DWORD>(left) : 0;
        }
        result = Platform::WaitForObjects(objects.data(), static_cast<DWORD>(objects.size()), slice);
        // A timeout before the real deadline means that a window timer cut the slice short, so the
        // loop goes round and lets the queue be checked.
        if (result != WAIT_TIMEOUT || Clock::now() >= deadline)
            break;
    }
    // Gives back the references taken by FromHandle and the one to the queue object created above.
    for (Platform::KernelObject* object : objects)
        object->Release();
    return result;
}
