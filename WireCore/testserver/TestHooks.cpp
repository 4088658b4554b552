// The process-wide services a program supplies to the I/O library, as the test server's programs supply them: an I/O
// pool of its own for the sockets; no resolver and no timer queue.
#include "Core/VThread.h"
#include "IO/ProcessHooks.h"
#include "IO/VCompletionPortSocket.h"
#include "IO/VThreadPool.h"
#include "TestServer.h"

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
    return nullptr;
}

ITimerQueue* GetProcessTimerQueue()
{
    return nullptr;
}
