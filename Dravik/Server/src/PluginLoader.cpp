#include "PluginLoader.h"

#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/IDravik.h"
#include "Server/IServerWin32.h"
#include "Server/Logon/IAuthenticator.h"

#include "Core/VFindFile.h"
#include "Core/VPath.h"
#include "Core/VUnicodeStringI.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/LibraryLoader.h"

#include <string>
#include <vector>

namespace
{
using CleanupFn = void (*)();

// The clean-up functions of the loaded plug-ins, newest first.
std::vector<CleanupFn>& CleanupList()
{
    static std::vector<CleanupFn> list;
    return list;
}

// The libraries loaded for the service, by path: each is loaded once in the process, and a restart of the service
// hands the same ones the server again.
std::vector<std::pair<VUnicodeString, HMODULE>>& LoadedList()
{
    static std::vector<std::pair<VUnicodeString, HMODULE>> list;
    return list;
}

HMODULE LoadPlugin(const VUnicodeString& path, PluginMode mode)
{
    if (mode == PluginMode::Version)
        return LoadLibraryW(path);
    for (const auto& [loadedPath, module] : LoadedList())
        if (loadedPath == path)
            return module;
    HMODULE module = LoadLibraryW(path);
    if (module != nullptr)
        LoadedList().emplace_back(path, module);
    return module;
}

bool IsPluginFile(const VUnicodeString& name)
{
    const std::u16string text(name);
    return text.size() > 3 && text.compare(text.size() - 3, 3, u".so") == 0;
}

template <class Function, class... Arguments>
void CallExport(HMODULE module, const char* name, Arguments... arguments)
{
    if (FARPROC found = GetProcAddress(module, name))
        reinterpret_cast<Function>(found)(arguments...);
}
}

void LoadPlugins(PluginMode mode)
{
    const VUnicodeString folder = VGetModuleDirectory() + VUnicodeString(u"/plugins");
    VFindFile search;
    if (search.Open(folder) != 0)
        return;
    std::vector<VUnicodeString> names;
    VUnicodeString name;
    while (search.NextName(name))
        if (IsPluginFile(name))
            names.push_back(name);
    search.Close();
    for (const VUnicodeString& file : names)
    {
        // A plug-in's own libraries beside it are found through its run path, not the current folder.
        HMODULE module = LoadPlugin(folder + VUnicodeString(u"/") + file, mode);
        if (module == nullptr)
            continue;
        if (mode == PluginMode::Version)
        {
            VUnicodeStringI version;
            version = u"none available";
            CallExport<void (*)(IString*)>(module, "GetVersionString", static_cast<IString*>(&version));
            LogServer(TopicInfo, MSG_SERVER_COMPONENT_VERSION, file, static_cast<const VUnicodeString&>(version));
            continue;
        }
        CallExport<void (*)(VReportMessageRouter*)>(module, "SetMessageRouter", GetReportMessageRouter());
        CallExport<void (*)(IDravik*)>(module, "SetIDravik", GetDravik());
        CallExport<void (*)(IServerWin32*)>(module, "SetIServerWin32", GetServerWin32());
        CallExport<void (*)(RegisterAuthenticatorProviderFn)>(module, "InitializeAuthenticatorProvider",
                                                               &RegisterAuthenticatorProvider);
        if (FARPROC cleanup = GetProcAddress(module, "CleanupForUnload"))
            CleanupList().insert(CleanupList().begin(), reinterpret_cast<CleanupFn>(cleanup));
    }
}

void UnloadPlugins()
{
    while (!CleanupList().empty())
    {
        CleanupFn cleanup = CleanupList().front();
        CleanupList().erase(CleanupList().begin());
        cleanup();
    }
}
