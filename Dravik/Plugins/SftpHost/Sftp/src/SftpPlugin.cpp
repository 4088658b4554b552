// The plug-in's entry points: registration of "sftp" when the library is loaded, and the exports the service's
// plug-in loader calls by name.

#include "SftpHostWin32.h"
#include "SftpModule.h"

#include "SessionHost/PluginHost.h"
#include "SessionHost/Subsystem.h"

class VReportMessageRouter;
struct IServerWin32;

namespace
{
PluginHost g_host;
VReportMessageRouter* g_router = nullptr;
IServerWin32* g_serverWin32 = nullptr;

// The library's load: the subsystem is offered before the service accepts connections.
struct PluginAttach
{
    PluginAttach()
    {
        Subsystem::Register("sftp", &SftpHostWin32::Create);
    }
};
const PluginAttach g_attach;
}

HMODULE SftpModule()
{
    return g_host.Module();
}

IDravik* SftpServer()
{
    return g_host.Dravik();
}

extern "C" __attribute__((visibility("default"))) void SetMessageRouter(VReportMessageRouter* router)
{
    g_router = router;
}

extern "C" __attribute__((visibility("default"))) void SetIDravik(IDravik* server)
{
    g_host.SetIDravik(server);
}

extern "C" __attribute__((visibility("default"))) void SetIServerWin32(IServerWin32* server)
{
    g_serverWin32 = server;
}

extern "C" __attribute__((visibility("default"))) void GetVersionString(IString* out)
{
    PluginHost::GetVersionString(out);
}
