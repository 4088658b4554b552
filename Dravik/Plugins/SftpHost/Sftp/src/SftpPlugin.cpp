// The plug-in's entry points: registration of "sftp" when the library is loaded, and the exports the service's
// plug-in loader calls by name.

#include "SftpHostWin32.h"
#include "SftpModule.h"

#include "Core/IString.h"
#include "IO/ProductInfo.h"
#include "Server/IDravik.h"
#include "SessionHost/Subsystem.h"
#include "Win32/Message.h"

class VReportMessageRouter;
struct IServerWin32;

namespace
{
HMODULE g_module = nullptr;
IDravik* g_server = nullptr;
VReportMessageRouter* g_router = nullptr;
IServerWin32* g_serverWin32 = nullptr;

// The library's load: its image is known and the subsystem offered before the service accepts connections.
struct PluginAttach
{
    PluginAttach()
    {
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&g_module), &g_module);
        Subsystem::Register("sftp", &SftpHostWin32::Create);
    }
};
const PluginAttach g_attach;
}

HMODULE SftpModule()
{
    return g_module;
}

IDravik* SftpServer()
{
    return g_server;
}

extern "C" __attribute__((visibility("default"))) void SetMessageRouter(VReportMessageRouter* router)
{
    g_router = router;
}

extern "C" __attribute__((visibility("default"))) void SetIDravik(IDravik* server)
{
    if (server != nullptr)
        server->AddRef();
    if (g_server != nullptr)
        g_server->Release();
    g_server = server;
}

extern "C" __attribute__((visibility("default"))) void SetIServerWin32(IServerWin32* server)
{
    g_serverWin32 = server;
}

extern "C" __attribute__((visibility("default"))) void GetVersionString(IString* out)
{
    VUnicodeString version;
    FormatProductVersion(version);
    out->Set(version, Str::NotSensitive);
}
