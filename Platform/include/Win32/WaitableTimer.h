#pragma once
// Waitable timers, on timerfd with the real-time clock, so that an absolute due time follows changes of the
// system time as on Windows. A positive due time is an absolute FILETIME (UTC), a negative one is relative in
// 100-ns units. Completion routines and resuming a suspended system are not supported (the routine must be null).

#include "Win32/Synch.h"
#include "Win32/Types.h"

using PTIMERAPCROUTINE = void (*)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMilliseconds,
                      PTIMERAPCROUTINE completionRoutine, LPVOID argument, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);
