// The program hooks of the server's test program: a router without destinations, the product's registry and plain
// threads for the worker pools the tests make.

#include "Core/VRegistryStore.h"
#include "Core/VThread.h"
#include "IO/ProcessHooks.h"
#include "IO/ProductInfo.h"
#include "IO/VReportMessageRouter.h"

VReportMessageRouter* GetReportMessageRouter()
{
    static VReportMessageSimpleRouter router;
    return &router;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    static VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, GetProductRegistryPath(u"Dravik"));
    return &factory;
}

IThread* CreateThreadObject()
{
    return new VThread;
}
