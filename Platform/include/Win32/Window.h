#pragma once
// Windows as this layer has them: message-only windows. Each thread that creates a window or asks for a
// message has a message queue of its own; a window belongs to the thread that created it, and its window
// procedure runs only on that thread, from DispatchMessageW. Timers post WM_TIMER to the owner's queue when
// nothing else is waiting there. When a thread ends, its windows are gone (their procedures are not called
// again). There is no drawing, no input and no SendMessage.

#include "Win32/Types.h"

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD time);

#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u

#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define CW_USEDEFAULT (static_cast<int>(0x80000000))
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))
#define GWLP_USERDATA (-21)
#define GWL_USERDATA (-21)
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

struct WNDCLASSW
{
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HANDLE hIcon;
    HANDLE hCursor;
    HANDLE hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

struct POINT
{
    LONG x;
    LONG y;
};

struct MSG
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

// Class names are case-insensitive; a second registration fails with ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);
// Every window is message-only, whatever the parent; an unknown class fails with ERROR_CLASS_DOES_NOT_EXIST.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HANDLE menu, HINSTANCE instance, LPVOID parameter);
// Only the owner thread may destroy a window (others fail with ERROR_ACCESS_DENIED); its procedure receives
// WM_DESTROY and its timers stop.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// GWLP_USERDATA is the only index.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// The message filters are not supported: every message of the thread's queue is taken.
BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);

#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_ALLINPUT 0x04FFu

// Waits for any of the handles or for input in the calling thread's message queue (a posted message, a due
// window timer, the quit request); a wake mask of 0 waits for the handles only. Answers WAIT_OBJECT_0 + the
// index of a signalled handle, WAIT_OBJECT_0 + count for input, or WAIT_TIMEOUT. Unlike Windows, input already
// waiting in the queue ends the wait at once, whether or not the thread has looked at it before, and the kinds
// of input are not told apart by the mask. waitAll is not supported (ERROR_INVALID_PARAMETER).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask);

// Window timers only (a timer procedure is not supported); the id is the window's own choice.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc);
BOOL KillTimer(HWND window, UINT_PTR id);

namespace Platform
{
// For the event loop of a window toolkit that runs the calling thread's message queue beside its own events: a
// descriptor that becomes readable whenever something is posted to the queue (the loop reads it empty, then takes
// the messages with PeekMessageW), and the milliseconds until the queue's earliest window timer falls due, which
// writes nothing to the descriptor (INFINITE when the queue has no timer).
int ThreadMessageQueueDescriptor();
DWORD ThreadMessageQueueTimerDelay();
}
