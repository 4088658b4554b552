/*
 * Finds the plug-in's own module, holds the counted server pointer and writes the version text.
 */
#include "SessionHost/PluginHost.h"

#include "Core/IString.h"
#include "IO/ProductInfo.h"
#include "Server/IDravik.h"

#include "Win32/Message.h"

PluginHost::PluginHost()
{
    // The object's own address picks the module that contains it.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(this), &m_module);
}

void PluginHost::SetIDravik(IDravik* dravik)
{
    if (dravik != nullptr)
        dravik->AddRef();
    // Released only after the new pointer's AddRef, so setting the same object again cannot
    // destroy it.
    if (m_dravik != nullptr)
        m_dravik->Release();
    m_dravik = dravik;
}

void PluginHost::GetVersionString(IString* out)
{
    VUnicodeString version;
    FormatProductVersion(version);
    out->Set(static_cast<const WCHAR*>(version), Str::NotSensitive);
}
