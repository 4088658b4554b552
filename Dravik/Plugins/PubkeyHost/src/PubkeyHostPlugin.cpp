// The plug-in's entry points, called by the service's plug-in loader by name.
#include "PubkeyHostPlugin.h"

#include "PubkeyHost.h"

#include "IO/VReportMessageRouter.h"
#include "SessionHost/PluginHost.h"
#include "SessionHost/Subsystem.h"

namespace
{
PluginHost g_host;
}

IDravik* GetPubkeyHostDravik()
{
    return g_host.Dravik();
}

HMODULE GetPubkeyHostModule()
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

// The router is the process's own, which the library code here shares with the program; what the loader hands
// over is the moment to offer the subsystem, under the server's extension domain and plainly.
extern "C" void SetMessageRouter(VReportMessageRouter*)
{
    Subsystem::Register("publickey@dravik.felmora.com", &PubkeyHost::Create);
    Subsystem::Register("publickey", &PubkeyHost::Create);
}
