#pragma once
// "RunAs Entries": commands known by an alias that run under a stored account, each with the accounts allowed to
// use it. Stored as "Entry [n]" subkeys below "RunAs Entries"; the password enciphered.

#include "Config/ProfileValidatedSettings.h"
#include "Config/SubkeyArray.h"

#include <vector>

class RunAsCommand
{
public:
    RunAsCommand();

    // Every field but the subkey name, exactly.
    bool operator==(const RunAsCommand& other) const;

    VUnicodeString m_alias;
    VUnicodeString m_commandPath;
    VUnicodeString m_commandArguments;
    VUnicodeString m_username;
    VUnicodeString m_password;
    VSecurityDescriptor m_acl;
    VUnicodeString m_subkeyName;
};

class RunAsCommandArray : public ISubkeyArray
{
public:
    RunAsCommandArray() = default;
    RunAsCommandArray(const RunAsCommandArray& other);
    RunAsCommandArray& operator=(const RunAsCommandArray& other);
    ~RunAsCommandArray() override;

    // Takes ownership; returns the index.
    size_t Add(RunAsCommand* command);
    RunAsCommand* GetAt(size_t index) const;
    // Destroys the entry held under this pointer; nothing when it is not held.
    void Remove(RunAsCommand* command);
    void RemoveAll();
    bool operator!=(const RunAsCommandArray& other) const;

    std::uint32_t GetCount() const override;
    VUnicodeString GetSubkeyName(std::uint32_t index) const override;

private:
    std::vector<RunAsCommand*> m_commands;
};

class ProfileRunAsCommandsData : public VProfileData
{
public:
    ProfileRunAsCommandsData();
    ProfileRunAsCommandsData(const ProfileRunAsCommandsData& other);
    ~ProfileRunAsCommandsData() override;

    void SetRandomSource(IRandomSource* random);
    void SetCredentials(bool credentials)
    {
        m_credentials = credentials ? 1 : 0;
    }

    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, RunAsCommandArray& commands);
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, RunAsCommandArray& commands);

protected:
    BYTE m_credentials;
    IRandomSource* m_random;
    std::uint64_t m_nextIndex;
};

class ProfileRunAsCommands : public VProfile2<RunAsCommandArray, ProfileRunAsCommandsData>,
                             public IProfileDataValidator
{
public:
    // The accounts of every entry's list must be known to the system; the first failure ends the check.
    bool Validate(VReportMessageParams& report) override;
};
