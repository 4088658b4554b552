#pragma once
// Text to the standard streams, right both on a terminal (UTF-16 through the console calls) and when redirected
// to a file or pipe (the ANSI code page's bytes, without a byte-order mark).

#include "Win32/Types.h"

// Characters written to a console, or bytes to anything else; failures are not reported.
DWORD VWriteConsoleText(HANDLE handle, const WCHAR* text, DWORD count);

// Message-style formats ("%1", "%2!d!") with their insertion values.
void VConsoleWrite(const WCHAR* format, ...);
void VConsoleWriteError(const WCHAR* format, ...);
