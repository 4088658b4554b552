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

namespace
{
using Clock = std::chrono::steady_clock;

struct Timer
{
    std::chrono::milliseconds interval;
    Clock::time_point due;
};

// One thread's message queue: posted messages first, then due timers, then the quit request.
struct MessageQueue
{
    std::mutex lock;
    std::condition_variable posted;
    std::deque<MSG> messages;
    std::map<std::pair<HWND, UINT_PTR>, Timer> timers;
    bool quit = false;
    int exitCode = 0;
};

struct WindowRecord
{
    std::shared_ptr<MessageQueue> queue;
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
    UINT_PTR nextWindow = 0x10000;
    ATOM nextAtom = 0xC000;
};

WindowTables& Tables()
{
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
        for (auto& [key, timer] : queue->timers)
        {
            if (timer.due <= now)
            {
                out = MakeMessage(key.first, WM_TIMER, key.second, 0);
                if (remove)
                    timer.due = now + timer.interval;
                return true;
            }
            earliest = std::min(earliest, timer.due);
        }
        if (queue->quit)
        {
            out = MakeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(queue->exitCode), 0);
            if (remove)
                queue->quit = false;
            return true;
        }
        if (!wait)
            return false;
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
        procedure = it->second.procedure;
        queue = it->second.queue;
    }
    procedure(window, WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> lock(queue->lock);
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
    std::lock_guard<std::mutex> lock(queue->lock);
    queue->messages.push_back(MakeMessage(window, message, wParam, lParam));
    queue->posted.notify_all();
    return TRUE;
}

void PostQuitMessage(int exitCode)
{
    const auto queue = ThreadQueue();
    std::lock_guard<std::mutex> lock(queue->lock);
    queue->quit = true;
    queue->exitCode = exitCode;
    queue->posted.notify_all();
}

BOOL GetMessageW(LPMSG message, HWND, UINT, UINT)
{
    NextMessage(*message, true, true);
    return message->message == WM_QUIT ? FALSE : TRUE;
}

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
        procedure = it->second.procedure;
    }
    return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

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
    const std::chrono::milliseconds interval(std::max<UINT>(elapse, 10));
    std::lock_guard<std::mutex> lock(queue->lock);
    queue->timers[{window, id}] = Timer {interval, Clock::now() + interval};
    queue->posted.notify_all();
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR id)
{
    const auto queue = QueueOf(window);
    if (!queue)
        return FALSE;
    std::lock_guard<std::mutex> lock(queue->lock);
    return queue->timers.erase({window, id}) != 0 ? TRUE : FALSE;
}
