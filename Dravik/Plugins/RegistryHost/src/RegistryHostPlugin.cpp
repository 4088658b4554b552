// The plug-in's entry points, called by the service's plug-in loader by name.
#include "RegistryHostPlugin.h"

#include "RegistryHost.h"

#include "IO/VReportMessageRouter.h"
#include "SSH2/RemoteRegistryProtocol.h"
#include "SessionHost/PluginHost.h"
#include "SessionHost/Subsystem.h"

namespace
{
PluginHost g_host;
}

HMODULE GetRegistryHostModule()
{
    return g_host.Module();
}

extern "C" void SetIDravik(IDravik* dravik)
{
    g_host.SetIDravik(dravik);
}

extern "C" void GetVersionString(IString* out)
{
    PluginHost::GetVersionString(out);
}

// The router is the process's own; what the loader hands over is the moment to offer the subsystem.
extern "C" void SetMessageRouter(VReportMessageRouter*)
{
    Subsystem::Register(SSH2::RemoteRegistry::kSubsystemName, &RegistryHost::Create);
}
