// The program hooks of the test programs that run the product's own code (the server, its plug-ins, the trigger
// machinery, the logon package's layer): a router without destinations and the product's registry. Plain threads
// and the I/O pool come with the library's test hooks.

#include "Core/VRegistryStore.h"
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
