#pragma once
// A message-only window through which other threads hand work to the thread that owns it. The owner derives,
// overrides OnMessage and OnTimer, calls Create on the thread that runs the message loop, and calls Notify (or
// posts its own messages at or above WM_USER) from any thread. OnMessage and OnTimer run only on the owning
// thread, so never at the same time.

#include "IO/VReportMessageParams.h"

#include "Win32/Window.h"

class VNotificationSink
{
public:
    VNotificationSink();
    VNotificationSink(const VNotificationSink&) = delete;
    VNotificationSink& operator=(const VNotificationSink&) = delete;
    virtual ~VNotificationSink();

    virtual bool Create();
    // One window per sink: creating it on another thread closes the old window through its owner thread, which
    // must still be running its message loop.
    virtual bool CreateWindowForThread();
    virtual void Destroy();
    // Every message at or above WM_USER; the base answers 0.
    virtual LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT OnTimer(UINT_PTR timerId);
    // HWND_MESSAGE, which makes the window message-only.
    virtual HWND GetParentWindow();

    // Posts WM_USER + 1 to the window.
    void Notify();

    HWND GetWindow() const { return m_window; }
    // The system error of the last failure.
    VReportMessageParams& GetReportMessage() { return m_report; }

    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    static void CloseThroughOwner(HWND window);

    VReportMessageParams m_report;
    HWND m_window = nullptr;
    DWORD m_threadId = 0;
};
