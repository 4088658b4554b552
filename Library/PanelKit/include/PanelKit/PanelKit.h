#pragma once
// The UI library's process-wide values: its own module (where its dialog templates and messages are) and the
// two factories its host hands in.

#include "Win32/Types.h"

class IHostnameResolver;
class VProfileStoreFactory;

using HostnameResolverFactory = IHostnameResolver* (*)();
using ProfileStoreFactoryGetter = VProfileStoreFactory* (*)();

HINSTANCE GetPanelKitDll();
// Keeps the host's resolver and profile-store factories; a later call replaces them.
void PanelKitInit(HostnameResolverFactory resolver, ProfileStoreFactoryGetter storeFactory);
HostnameResolverFactory GetPanelKitHostnameResolver();
ProfileStoreFactoryGetter GetPanelKitProfileStoreFactory();
