/*
 * Holds the library's own module handle and the two factories its host supplies, which stay null
 * until PanelKitInit is called.
 */
#include "PanelKit/PanelKit.h"

#include "Win32/Message.h"

#include <atomic>

namespace
{
std::atomic<HostnameResolverFactory> g_resolver {nullptr};
std::atomic<ProfileStoreFactoryGetter> g_storeFactory {nullptr};
}

HINSTANCE GetPanelKitDll()
{
    static const HINSTANCE module = [] {
        HMODULE own = nullptr;
        // Finds the module by an address inside it, so no file name is needed. The static
        // initializer runs this once, and the module reference it takes is kept.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&GetPanelKitDll)), &own);
        return own;
    }();
    return module;
}

void PanelKitInit(HostnameResolverFactory resolver, ProfileStoreFactoryGetter storeFactory)
{
    g_resolver = resolver;
    g_storeFactory = storeFactory;
}

HostnameResolverFactory GetPanelKitHostnameResolver()
{
    return g_resolver;
}

ProfileStoreFactoryGetter GetPanelKitProfileStoreFactory()
{
    return g_storeFactory;
}
