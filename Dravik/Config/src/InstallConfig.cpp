/*
 * Finds the folder the server's programs are installed in, and moves paths from one folder to
 * another. The Main Directory stored below the root key counts first, then the one below the named
 * configuration. GetServerProgramFolder falls back to the running module's folder when both are
 * empty.
 */
#include "Config/InstallConfig.h"

#include "Config/CorvaneConfig.h"

#include "Core/VPath.h"
#include "Core/VSettingText.h"

#define INSTALL_MEMBER(member) [](InstallConfig& c) -> VProfileData& { return c.member; }
#define INSTALL_LOAD(member) [](InstallConfig& c, VProfileKey* key) { c.member.Load(key); }

InstallConfig::InstallConfig(VProfileKey* key)
{
    // The names must be set before LoadMembers looks the values up.
    SetNames();
    LoadMembers(key);
}

const VProfileStructEntry<InstallConfig>* InstallConfig::GetValueNameTable()
{
    static const VProfileStructEntry<InstallConfig> table[] = {
        {INSTALL_MEMBER(m_mainDirectory), u"Main Directory", nullptr, INSTALL_LOAD(m_mainDirectory)},
        {nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

namespace
{
VUnicodeString MainDirectoryOf(const VProfileKey& parent)
{
    VProfileKey key(parent, u"Install");
    InstallConfig* install = new InstallConfig(&key);
    // Copied out before Release, which may destroy the object.
    VUnicodeString folder = install->m_mainDirectory.GetValue();
    install->Release();
    return folder;
}
}

VUnicodeString ReadLocalInstallFolder(VProfileStore& store, const WCHAR* configurationName)
{
    VUnicodeString folder = MainDirectoryOf(store.GetRootKey());
    if (folder.IsEmpty())
    {
        VProfileKey configuration(store.GetRootKey(), configurationName);
        folder = MainDirectoryOf(configuration);
    }
    if (!folder.IsEmpty())
        VMakeLongPathName(folder);
    return folder;
}

VUnicodeString GetServerProgramFolder()
{
    // Programs without a configuration store (helpers, tests of single settings) know only their own folder.
    if (GetProfileStoreFactory() == nullptr)
        return VGetModuleDirectory();
    VProfileStore store(true);
    return GetServerProgramFolder(store, GetConfigurationKeyPath());
}

VUnicodeString GetServerProgramFolder(VProfileStore& store, const WCHAR* configurationName)
{
    VUnicodeString folder = ReadLocalInstallFolder(store, configurationName);
    return folder.IsEmpty() ? VGetModuleDirectory() : folder;
}

void RemapPath(const VUnicodeString& source, const VUnicodeString& target, VUnicodeString& path)
{
    const size_t length = source.GetLength();
    // An empty source would match every path, so it changes nothing.
    if (length == 0 || path.GetLength() < length || path.Left(length) != source)
        return;
    // The match must end at a separator or at the path's end: with source C:\App, C:\App\x is
    // remapped and C:\Apple is left alone.
    if (path.GetLength() > length && path[length] != u'\\' && path[length] != u'/')
        return;
    path = target + path.Mid(length, path.GetLength() - length);
}
