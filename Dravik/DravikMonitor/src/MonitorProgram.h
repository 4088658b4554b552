#pragma once
// The monitor's start-up, from COM to the end of the event loop: the program's exit code. Every failure is shown
// once in a message box and ends the program.

#include "Win32/Types.h"

inline constexpr WCHAR kMonitorName[] = u"Dravik Monitor";
// The single-instance lock: one monitor per machine, a second start raises the first one's window.
inline constexpr WCHAR kMonitorLockName[] = u"Global\\{B7E2D9A4-51C3-4F6E-8A0D-2C9F3E6B1A75}";

int RunDravikMonitor(int argc, WCHAR** argv);
