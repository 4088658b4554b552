// The plug-in's entry points, called by the service's plug-in loader by name.
#include "SessionHostPlugin.h"

#include "SessionHost/SessionHostWin32.h"

#include "IO/VReportMessageRouter.h"
#include "SessionHost/PluginHost.h"
#include "SSH2/ConnectionService.h"

namespace
{
PluginHost g_host;
}

IDravik* GetPluginDravik()
{
    return g_host.Dravik();
}

HMODULE GetPluginModule()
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
// over is the moment to offer the "session" channel type.
extern "C" void SetMessageRouter(VReportMessageRouter*)
{
    SSH2::AddChannelListener("session", &SessionHostWin32::Create);
}
