#include "ServerControlPanelApp.h"

#include "Core/VThread.h"
#include "IO/ProcessHooks.h"
#include "IO/VReportMessageRouter.h"

// The program's hooks for the libraries: reports reach the user as message boxes; threads are library threads.
VReportMessageRouter* GetReportMessageRouter()
{
    return nullptr;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return GetPanelStoreFactory();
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
