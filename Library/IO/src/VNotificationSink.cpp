/*
 * Gives an object a window of its own, so that other threads can reach the window's thread by
 * posting messages. Create makes the window on the calling thread and stores the object's pointer
 * in its user data; WindowProc reads the pointer back and passes timer and user messages to
 * OnTimer and OnMessage. Windows lets only the creating thread destroy a window, so Destroy, or a
 * Create from another thread, has the old window closed by its owner.
 */
#include "IO/VNotificationSink.h"

#include "Win32/Errors.h"
#include "Win32/Synch.h"

namespace
{
const WCHAR kClassName[] = u"Notification VNotificationSink";

// The window class is registered once, before the program's own code runs; a failure is kept for every sink.
struct ClassRegistration
{
    ClassRegistration()
    {
        WNDCLASSW windowClass {};
        windowClass.style = CS_VREDRAW;
        windowClass.lpfnWndProc = VNotificationSink::WindowProc;
        windowClass.cbWndExtra = 4;
        windowClass.lpszClassName = kClassName;
        if (RegisterClassW(&windowClass) == 0)
        {
            const DWORD error = GetLastError();
            // A class already registered under this name is used as it is.
            registered = error == ERROR_CLASS_ALREADY_EXISTS;
            report.Reset(error);
        }
    }

    bool registered = true;
    VReportMessageParams report;
};

ClassRegistration& Registration()
{
    static ClassRegistration registration;
    return registration;
}

const ClassRegistration& g_registration = Registration();
}

VNotificationSink::VNotificationSink() = default;

VNotificationSink::~VNotificationSink()
{
    if (m_window != nullptr)
        Destroy();
}

bool VNotificationSink::Create()
{
    return CreateWindowForThread();
}

bool VNotificationSink::CreateWindowForThread()
{
    const DWORD self = GetCurrentThreadId();
    // A repeated call on the same thread keeps the window. On another thread a new window is made
    // first, and the old one is closed only after that succeeded.
    if (m_window != nullptr && m_threadId == self)
        return true;
    if (!g_registration.registered)
    {
        m_report = g_registration.report;
        return false;
    }
    HWND window = CreateWindowExW(0, kClassName, kClassName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, 0, 0,
                                  GetParentWindow(), nullptr, nullptr, nullptr);
    if (window == nullptr)
    {
        m_report.Reset(GetLastError());
        return false;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    HWND previous = m_window;
    m_window = window;
    m_threadId = self;
    if (previous != nullptr)
        CloseThroughOwner(previous);
    return true;
}

void VNotificationSink::Destroy()
{
    if (m_window != nullptr && m_threadId != GetCurrentThreadId())
        CloseThroughOwner(m_window);
    else if (m_window != nullptr)
    {
        // Clearing the pointer first keeps messages sent during DestroyWindow away from this
        // object.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    m_window = nullptr;
}

LRESULT VNotificationSink::OnMessage(UINT, WPARAM, LPARAM)
{
    return 0;
}

LRESULT VNotificationSink::OnTimer(UINT_PTR)
{
    return 0;
}

HWND VNotificationSink::GetParentWindow()
{
    return HWND_MESSAGE;
}

void VNotificationSink::Notify()
{
    PostMessageW(m_window, WM_USER + 1, 0, 0);
}

// Posts WM_CLOSE with the window and an event as its parameters, then blocks until WindowProc has
// destroyed the window on its own thread and set the event. That thread must be dispatching
// messages for the wait to end.
void VNotificationSink::CloseThroughOwner(HWND window)
{
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A window whose thread is gone takes no message: there is then nothing to wait for.
    if (PostMessageW(window, WM_CLOSE, reinterpret_cast<WPARAM>(window), reinterpret_cast<LPARAM>(done)))
        WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
}

LRESULT VNotificationSink::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The pointer is still null for messages that arrive while CreateWindowExW runs, and null
    // again once closing has begun.
    auto* sink = reinterpret_cast<VNotificationSink*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_CLOSE)
    {
        HWND target = reinterpret_cast<HWND>(wParam);
        SetWindowLongPtrW(target, GWLP_USERDATA, 0);
        DestroyWindow(target);
        SetEvent(reinterpret_cast<HANDLE>(lParam));
        return 0;
    }
    if (message == WM_TIMER)
        return sink != nullptr ? sink->OnTimer(wParam) : DefWindowProcW(window, message, wParam, lParam);
    if (message >= WM_USER)
        return sink != nullptr ? sink->OnMessage(message, wParam, lParam) : 0;
    return DefWindowProcW(window, message, wParam, lParam);
}
