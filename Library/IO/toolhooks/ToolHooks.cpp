// The process-wide services of the small administration tools: they log through no router of the program, open
// no configuration store and have no I/O pool, resolver or timer queue; threads are plain library threads.
#include "Core/VProfileStore.h"
#include "Core/VThread.h"
#include "IO/ProcessHooks.h"
#include "IO/VReportMessageRouter.h"

VReportMessageRouter* GetReportMessageRouter()
{
    return nullptr;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return nullptr;
}

IThread* CreateThreadObject()
{
    return new VThread;
}

ISocket* CreateCompletionPortSocket()
{
    return nullptr;
}

IHostnameResolver* GetHostnameResolver()
{
    return nullptr;
}

ITimerQueue* GetProcessTimerQueue()
{
    return nullptr;
}
