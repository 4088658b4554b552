#pragma once
// Which subconfiguration file applies to a session: "Subconfiguration Network Map" by the client's network, when
// it connects; "Subconfiguration User Map" by the users and groups an entry names, after logon. The first entry
// that matches names the file.

#include "Config/ConnectionFilterList.h"
#include "Config/ProfileValidatedSettings.h"
#include "Config/SubkeyArray.h"
#include "Config/VProfile.h"

#include "Core/VArray.h"

#include <set>
#include <string>
#include <vector>

// One network map entry: an allow rule of type "I" or "N" whose comment is the subconfiguration file.
class NetmaskConfigItem
{
public:
    NetmaskConfigItem();
    NetmaskConfigItem(const NetmaskConfigItem& other);
    NetmaskConfigItem& operator=(const NetmaskConfigItem& other);
    virtual ~NetmaskConfigItem();

    // False, leaving the item empty, when a text is empty, the type is not "I" or "N" (any case) or the rule
    // makes no valid filter.
    bool Set(const WCHAR* type, const WCHAR* address, const WCHAR* file);
    VUnicodeString GetType() const;
    VUnicodeString GetAddress() const;
    VUnicodeString GetSubconfiguration() const;
    const ConnectionFilterListEntry* GetEntry() const
    {
        return m_entry;
    }
    // Types and addresses ignoring case; the files exactly, as file names are on this system.
    bool operator!=(const NetmaskConfigItem& other) const;

private:
    ConnectionFilterListEntry* m_entry;
};

class NetmaskConfigArray : public VArray<NetmaskConfigItem>
{
public:
    NetmaskConfigArray();
    NetmaskConfigArray(const NetmaskConfigArray& other);
    NetmaskConfigArray& operator=(const NetmaskConfigArray& other);
    bool operator!=(const NetmaskConfigArray& other) const;

    // Adds every item's subconfiguration file.
    void CollectSubconfigurations(std::set<std::u16string>& files) const;
    // With both folders, moves every item's file from the source into the target install folder (RemapPath);
    // with neither, brings it into its long form. An item that no longer makes a valid rule keeps its old form
    // and is logged.
    void RemapPaths(const VUnicodeString& source, const VUnicodeString& target);
};

class ProfileNetmaskConfigData : public VProfileData
{
public:
    // One "type,address,file" string an item; strings that make no item are reported and skipped.
    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, NetmaskConfigArray& items);
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, const NetmaskConfigArray& items);
};

class ProfileNetmaskConfig : public VProfile2<NetmaskConfigArray, ProfileNetmaskConfigData>
{
public:
    // The reader's lines, each "type address,file" (the first blank stands for a comma).
    bool ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error) override;
    // The file of the first item whose filter matches the client's address; empty when none does.
    VUnicodeString FindSubconfiguration(IInternetAddress* client) const;
};

// One user map entry: the subconfiguration file and the users and groups it applies to (the right "use").
class UserConfigEntry
{
public:
    UserConfigEntry();

    VUnicodeString m_path;
    ProfileSecurityDescriptor m_users;
    VUnicodeString m_subkeyName;
};

class UserConfigArray : public ISubkeyArray
{
public:
    UserConfigArray();
    UserConfigArray(const UserConfigArray& other);
    UserConfigArray& operator=(const UserConfigArray& other);
    ~UserConfigArray() override;

    void SetLookupEntity(ILookupEntity* resolver);
    ILookupEntity* GetLookupEntity() const
    {
        return m_resolver;
    }
    // Takes ownership and gives the entry the resolver; returns the index.
    size_t Add(UserConfigEntry* entry);
    UserConfigEntry* GetAt(size_t index) const;
    void RemoveAt(size_t index);
    void RemoveAll();
    // Paths exactly, access lists by the descriptor comparison.
    bool operator!=(const UserConfigArray& other) const;

    // The path of the first entry whose list grants the user "use"; empty when none does. User is the Windows
    // user object of a session (anything with IsAccessAllowed (descriptor, mask)).
    template <class User>
    VUnicodeString FindSubconfiguration(User* user) const
    {
        for (const UserConfigEntry* entry : m_entries)
            if (user->IsAccessAllowed(const_cast<VSecurityDescriptor&>(entry->m_users.GetValue()), 0x1))
                return entry->m_path;
        return VUnicodeString();
    }

    std::uint32_t GetCount() const override;
    VUnicodeString GetSubkeyName(std::uint32_t index) const override;

private:
    ILookupEntity* m_resolver;
    std::vector<UserConfigEntry*> m_entries;
};

class ProfileUserConfig : public VProfileData
{
public:
    ProfileUserConfig();

    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, UserConfigArray& entries);
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, UserConfigArray& entries);

private:
    std::uint64_t m_nextIndex;
};

using ProfileUserConfigMap = VProfile2<UserConfigArray, ProfileUserConfig>;
