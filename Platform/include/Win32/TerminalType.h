#pragma once
// The layer's own: the system's terminal database (terminfo), asked about the terminal type a client names.

#include "Win32/Types.h"

// True when the terminal database describes the type with the cursor addressing and the screen clearing of an
// ANSI terminal, as a client that names it draws the console's screens; false for a type it does not know or
// describes otherwise ("dumb", "vt52"). The database refuses a name holding a path separator; the caller passes
// a name that was checked to be one.
BOOL IsAnsiTerminalType(const char* type);
