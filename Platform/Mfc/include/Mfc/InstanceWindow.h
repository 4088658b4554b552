#pragma once
// A top-level window of another instance of the program, found by its title and brought to the front. Another
// process's windows are out of this process's reach, so the first instance answers for its own: it listens on a
// local socket named after its single-instance lock, and a later instance asks it there to raise its window of a
// title. Only the same account reaches the socket.

#include "Win32/Types.h"

// Starts answering for this process's top-level windows (the first instance, while it holds the lock, so that no
// other process serves under the name); the answers come from the event loop. False when the socket cannot be made.
bool ServeInstanceWindows(LPCWSTR lockName);
// Asks the instance that serves under the lock's name to bring its window of the title to the front: true when it
// had such a window and raised it; false when there is none, nobody answers, or the answer takes seconds.
bool RaiseInstanceWindow(LPCWSTR lockName, LPCWSTR title);
