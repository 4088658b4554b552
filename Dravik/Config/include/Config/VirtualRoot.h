#pragma once
// "Virtual Roots": the entry points that file-transfer clients see, each an alias for a folder with its own
// access list. Stored as "Virtual Root [n]" subkeys below "Virtual Roots"; the older "Sftp Roots" layout is
// converted once.

#include "Config/ProfileValidatedSettings.h"
#include "Config/SubkeyArray.h"

#include <vector>

class VirtualRoot
{
public:
    VirtualRoot();
    VirtualRoot(const VirtualRoot& other);
    VirtualRoot& operator=(const VirtualRoot& other);

    // An empty path or "<Unrestricted>" (any case).
    bool IsUnrestricted() const;
    VUnicodeString GetAlias() const;
    // Alias, path and comment exactly, access lists by the descriptor comparison; the subkey name is not compared.
    bool operator==(const VirtualRoot& other) const;

    VUnicodeString m_alias;
    VUnicodeString m_path;
    VUnicodeString m_comment;
    ProfileSecurityDescriptor m_users;
    VUnicodeString m_subkeyName;
};

// The rights of a root's access list: use, read, write, deletefile, list, create, deletedir, home.
extern const VSecurityRight g_virtualRootRights[];

class VirtualRootArray : public std::vector<VirtualRoot>, public ISubkeyArray
{
public:
    VirtualRootArray();

    // The same roots in any order, and the same sort fields.
    bool operator==(const VirtualRootArray& other) const;
    bool operator!=(const VirtualRootArray& other) const
    {
        return !(*this == other);
    }
    // Replaces the roots and keeps the sort fields.
    void AssignRoots(const VirtualRootArray& other);
    // "*" (exactly) and "<Unrestricted>" (any case) name the root with the empty alias; any other name matches an
    // alias whole, case ignored; the first match wins.
    bool Find(const WCHAR* name, size_t& index) const;
    // Unrestricted roots first, then by the sort column (0 path, 1 alias, 2 comment) ignoring case, descending when
    // asked.
    void Sort();

    std::uint32_t GetCount() const override;
    VUnicodeString GetSubkeyName(std::uint32_t index) const override;

    std::uint32_t m_sortColumn;
    std::uint32_t m_descending;
};

class ProfileVirtualRootsData : public VProfileData
{
public:
    ProfileVirtualRootsData();

    void SetPersist(bool persist)
    {
        m_persist = persist ? 1 : 0;
    }

    // Returns false only when neither "Virtual Roots" nor the older "Sftp Roots" is stored; the older layout is
    // converted and written in the current one at once.
    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, VirtualRootArray& roots);
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, VirtualRootArray& roots);

protected:
    bool ReadOlderLayout(VProfileKey* key, VirtualRootArray& roots);

    ILookupEntity* m_resolver;
    BYTE m_persist;
    std::uint64_t m_nextIndex;
};

class ProfileVirtualRoots : public VProfile2<VirtualRootArray, ProfileVirtualRootsData>, public IProfileDataValidator
{
public:
    // The resolver of every root's access list, now and for roots read later.
    void SetLookupEntity(ILookupEntity* resolver);
    // Replaces the roots (with this setting's resolver) and keeps the sort fields.
    void AssignRoots(const VirtualRootArray& roots);
    // Each root in order; the first failure ends the check.
    bool Validate(VReportMessageParams& report) override;
};
