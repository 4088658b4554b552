// The program hooks of the trigger machinery's test program: a router without destinations and the product's
// registry (the settings record comes with the machinery).

#include "Core/VRegistryStore.h"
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
