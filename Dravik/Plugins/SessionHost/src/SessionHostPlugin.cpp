// The plug-in's entry points, called by the service's plug-in loader by name.
#include "SessionHostPlugin.h"

#include "SessionHost/SessionHostWin32.h"

#include "Core/IString.h"
#include "IO/ProductInfo.h"
#include "IO/VReportMessageRouter.h"
#include "SSH2/ConnectionService.h"
#include "Server/IDravik.h"

#include "Win32/Message.h"

namespace
{
IDravik* g_dravik = nullptr;
}

IDravik* GetPluginDravik()
{
    return g_dravik;
}

HMODULE GetPluginModule()
{
    static const HMODULE module = [] {
        HMODULE found = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&GetPluginModule), &found);
        return found;
    }();
    return module;
}

// The service lives as long as the process and the plug-in is never unloaded, so the reference is kept to the end.
extern "C" void SetIDravik(IDravik* dravik)
{
    if (dravik != nullptr)
        dravik->AddRef();
    g_dravik = dravik;
}

extern "C" void GetVersionString(IString* out)
{
    VUnicodeString version;
    FormatProductVersion(version);
    out->Set(static_cast<const WCHAR*>(version), Str::NotSensitive);
}

// The router is the process's own, which the library code here shares with the program; what the loader hands
// over is the moment to offer the "session" channel type.
extern "C" void SetMessageRouter(VReportMessageRouter*)
{
    SSH2::AddChannelListener("session", &SessionHostWin32::Create);
}
