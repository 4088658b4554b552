// The roles every program of the system fills, as the test program fills them: no report router, and profile
// stores in the machine's registry under the product's key.

#include "Core/VRegistryStore.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Registry.h"

VReportMessageRouter* GetReportMessageRouter()
{
    return nullptr;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    static VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dravik\\PanelKit Tests");
    return &factory;
}
