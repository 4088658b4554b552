// The process-wide services a program supplies to the library, as the test programs supply them: an I/O pool of
// their own for the sockets, and a resolver and timer queue that a test may install (none by default).
#include "TestHooks.h"

#include "Core/VThread.h"
#include "IO/VCompletionPortSocket.h"

namespace
{
IHostnameResolver* g_resolver = nullptr;
ITimerQueue* g_timerQueue = nullptr;
}

IThread* CreateThreadObject()
{
    return new VThread;
}

VThreadPool& TestIoPool()
{
    static VThreadPool* pool = [] {
        auto* created = new VThreadPool(8);
        created->Start();
        return created;
    }();
    return *pool;
}

ISocket* CreateCompletionPortSocket()
{
    return new VCompletionPortSocket(TestIoPool().GetCompletionPort());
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
