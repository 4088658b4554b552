// The plug-in's entry points: registration of the "scp" command when the library is loaded, and the exports the
// service's plug-in loader calls by name.

#include "ScpHost.h"
#include "ScpModule.h"

#include "SessionHost/PluginHost.h"
#include "SessionHost/Subsystem.h"

class VReportMessageRouter;
struct IServerWin32;

namespace
{
PluginHost g_host;

// The command is offered before the service accepts connections.
struct PluginAttach
{
    PluginAttach() { Subsystem::Register("scp", &ScpHost::Create); }
};
const PluginAttach g_attach;
}

HMODULE ScpModule()
{
    return g_host.Module();
}

IDravik* ScpServer()
{
    return g_host.Dravik();
}

// The router is the process's own, which the library code here shares with the program.
extern "C" __attribute__((visibility("default"))) void SetMessageRouter(VReportMessageRouter*)
{
}

extern "C" __attribute__((visibility("default"))) void SetIDravik(IDravik* server)
{
    g_host.SetIDravik(server);
}

extern "C" __attribute__((visibility("default"))) void SetIServerWin32(IServerWin32*)
{
}

extern "C" __attribute__((visibility("default"))) void GetVersionString(IString* out)
{
    PluginHost::GetVersionString(out);
}
