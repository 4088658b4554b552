#pragma once
// The layer's side of the hidden console that process creation needs.

#include "Win32/Types.h"

namespace Platform
{
// The handle CreateFileW gives for "CONIN$" (input) or "CONOUT$": the process's console, made at its first open.
HANDLE OpenConsoleHandle(bool input);

// True when the handle is a console handle whose terminal no session owns yet: a child given it as a standard
// stream starts a session of its own with the terminal as its controlling one, so that the terminal's signals
// (Ctrl+C, window changes) reach it.
bool ConsoleNeedsSession(HANDLE handle);
}
