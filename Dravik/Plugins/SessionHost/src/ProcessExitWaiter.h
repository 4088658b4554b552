#pragma once
// Waits for the end of programs that outlive their output, shared by every session channel: one waiting thread
// watches up to 63 processes (and its wake-up event), so a server with many such channels keeps a handful of
// threads instead of one per channel. A thread ends when it has nothing left to watch.

#include "Win32/Types.h"

#include <functional>

class ProcessExitWaiter
{
public:
    // Takes the process handle (the waiter closes it) and calls done once, on a waiting thread, after the process
    // has ended. False, with the handle closed and done never called, when no waiting thread could be had.
    static bool Wait(HANDLE process, std::function<void()> done);
};
