#pragma once
// The service host of the program: from the command line to the end of the chosen mode.

#include "Win32/Types.h"

// The entry: 0 when the mode ended well, 255 otherwise.
int DravikMain(int argc, WCHAR** argv);
