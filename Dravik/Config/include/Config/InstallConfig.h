#pragma once
// Where the product is installed: the "Main Directory" value of the key "Install". Settings that name the
// server's own files (host keys, logs, the user database) default to paths inside that folder, and an export
// records it so that an import on a machine installed elsewhere can move those paths along.

#include "Config/VProfile.h"
#include "Config/VProfileStruct.h"

#include "Core/VProfileStore.h"
#include "Core/VUnknown.h"

class InstallConfig final : public VProfileStruct<InstallConfig>, public VUnknown<IUnknown>
{
public:
    // Loads the value from the key; an absent value leaves the folder empty.
    explicit InstallConfig(VProfileKey* key);

    static const VProfileStructEntry<InstallConfig>* GetValueNameTable();

    VProfile2<VUnicodeString, VProfileSz> m_mainDirectory;

private:
    ~InstallConfig() override = default;
};

// "Main Directory" of "Install" under the store's root, else under the configuration's key; in long form.
VUnicodeString ReadLocalInstallFolder(VProfileStore& store, const WCHAR* configurationName);

// The folder of the server's program, inside which the defaults of its files lie: the recorded install folder,
// else the folder of the running program (installed, every program of the product lives beside the server).
VUnicodeString GetServerProgramFolder();
// The same for the named configuration of the store: what an export records as this machine's install folder and
// an import compares with, so that a tree never installed moves as one installed in its folder does.
VUnicodeString GetServerProgramFolder(VProfileStore& store, const WCHAR* configurationName);

// A path inside the source folder is moved into the target folder: the source must be the path's beginning,
// compared exactly, followed by the end of the path or a separator. An empty source changes nothing.
void RemapPath(const VUnicodeString& source, const VUnicodeString& target, VUnicodeString& path);
