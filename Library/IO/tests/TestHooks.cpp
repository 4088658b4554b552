// The process-wide services a program supplies to the library, as this test program supplies them.
#include "TestHooks.h"

#include "Core/VThread.h"

namespace
{
IHostnameResolver* g_resolver = nullptr;
ITimerQueue* g_timerQueue = nullptr;
}

IThread* CreateThreadObject()
{
    return new VThread;
}

IHostnameResolver* GetHostnameResolver()
{
    return g_resolver;
}

ITimerQueue* GetProcessTimerQueue()
{
    return g_timerQueue;
}

void SetTestHostnameResolver(IHostnameResolver* resolver)
{
    g_resolver = resolver;
}

void SetTestTimerQueue(ITimerQueue* queue)
{
    g_timerQueue = queue;
}
