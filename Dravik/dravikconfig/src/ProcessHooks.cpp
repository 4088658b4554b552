// The process-wide services the tool supplies to the library: it has no server, so its threads are plain library
// threads (the trigger machinery that comes with the settings record refers to the worker pools).

#include "IO/ProcessHooks.h"

#include "Core/VThread.h"

IThread* CreateThreadObject()
{
    return new VThread;
}
