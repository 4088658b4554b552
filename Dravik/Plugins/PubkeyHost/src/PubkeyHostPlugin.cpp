// The plug-in's entry points, called by the service's plug-in loader by name.
#include "PubkeyHostPlugin.h"

#include "PubkeyHost.h"

#include "Core/IString.h"
#include "IO/ProductInfo.h"
#include "IO/VReportMessageRouter.h"
#include "Server/IDravik.h"
#include "SessionHost/Subsystem.h"

#include "Win32/Message.h"

namespace
{
IDravik* g_dravik = nullptr;
}

IDravik* GetPubkeyHostDravik()
{
    return g_dravik;
}

HMODULE GetPubkeyHostModule()
{
    static const HMODULE module = [] {
        HMODULE found = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&GetPubkeyHostModule), &found);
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
// over is the moment to offer the subsystem, under the server's extension domain and plainly.
extern "C" void SetMessageRouter(VReportMessageRouter*)
{
    Subsystem::Register("publickey@dravik.felmora.com", &PubkeyHost::Create);
    Subsystem::Register("publickey", &PubkeyHost::Create);
}
