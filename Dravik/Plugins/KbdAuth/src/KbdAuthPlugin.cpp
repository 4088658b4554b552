// The plug-in's entry points, called by the service's plug-in loader by name.

#include "KbdAuthPlugin.h"

#include "KbdAuthAuthenticator.h"
#include "RadiusConfig.h"

#include "Server/Logon/IAuthenticator.h"

#include "IO/VLogEvent.h"
#include "SessionHost/PluginHost.h"

#include <mutex>

namespace
{
PluginHost g_host;
// Guards the settings object: the unload may run while a late authentication still asks for it.
std::mutex g_configLock;
// Owns one reference from InitializeAuthenticatorProvider to CleanupForUnload; readers get their
// own through GetRadiusConfig.
RadiusConfig* g_config = nullptr;

void LogEvent(VReportMessageParams& message, DWORD sessionId, bool withSession)
{
    VLogEvent event;
    if (withSession)
        event.SetSessionId(sessionId);
    event.SetTopic(kKbdAuthTopic);
    event.SetMessage(&message);
    event.Log();
}
}

IDravik* GetKbdAuthDravik()
{
    return g_host.Dravik();
}

HMODULE GetKbdAuthModule()
{
    return g_host.Module();
}

RadiusConfig* GetRadiusConfig()
{
    // The reference is added under the lock; otherwise CleanupForUnload could release the last one
    // between the read and the AddRef.
    std::lock_guard guard(g_configLock);
    if (g_config != nullptr)
        g_config->AddRef();
    return g_config;
}

VReportMessageParams KbdAuthMessage(DWORD messageId)
{
    return VReportMessageParams(messageId, GetKbdAuthModule());
}

void LogKbdAuth(DWORD messageId, std::initializer_list<const WCHAR*> inserts)
{
    VReportMessageParams message = KbdAuthMessage(messageId);
    for (const WCHAR* insert : inserts)
        message.AddString(insert);
    LogEvent(message, 0, false);
}

void LogKbdAuthSession(DWORD sessionId, DWORD messageId, std::initializer_list<const WCHAR*> inserts)
{
    VReportMessageParams message = KbdAuthMessage(messageId);
    // Added first, so the caller's inserts start at %2. Session 42 appears as 00042.
    message.AddFormatted(u"%1!05d!", sessionId);
    for (const WCHAR* insert : inserts)
        message.AddString(insert);
    LogEvent(message, sessionId, true);
}

extern "C" void SetIDravik(IDravik* dravik)
{
    g_host.SetIDravik(dravik);
}

extern "C" void GetVersionString(IString* out)
{
    PluginHost::GetVersionString(out);
}

extern "C" void InitializeAuthenticatorProvider(RegisterAuthenticatorProviderFn registerProvider)
{
    registerProvider("keyboard-interactive", &CreateKbdAuthAuthenticator);
    auto* config = new RadiusConfig(GetKbdAuthDravik());
    {
        std::lock_guard guard(g_configLock);
        g_config = config;
    }
    // Called once the object is published, so that code it sets off finds the settings through
    // GetRadiusConfig, and outside the lock, because that function takes the same non-recursive
    // mutex.
    config->OnConfigurationChanged();
}

// The pointer is cleared first so that nobody gets a new reference, then the settings are shut
// down outside the lock, and the service's interface goes last, since the shutdown may still need
// it. A reference handed out earlier keeps the object alive beyond this.
extern "C" void CleanupForUnload()
{
    RadiusConfig* config;
    {
        std::lock_guard guard(g_configLock);
        config = g_config;
        g_config = nullptr;
    }
    if (config != nullptr)
    {
        config->Shutdown();
        config->Release();
    }
    g_host.SetIDravik(nullptr);
}
