#pragma once
// An owning wrapper of an absolute security descriptor whose parts are copies it owns, with its text form of
// one line per DACL entry.

#include "Core/ILookupEntity.h"
#include "Core/VStringArray.h"
#include "Core/VUnicodeString.h"

#include "IO/VReportMessageParams.h"

#include "Win32/Security.h"

// One entry of a rights table: a mask (possibly several bits) and its name. A table ends with a null name.
struct VSecurityRight
{
    ACCESS_MASK mask;
    const WCHAR* name;
};

class VSecurityDescriptor
{
public:
    VSecurityDescriptor();
    explicit VSecurityDescriptor(const VSecurityRight* rights);
    VSecurityDescriptor(const VSecurityRight* rights, ILookupEntity* resolver);
    VSecurityDescriptor(const VSecurityDescriptor& other);
    VSecurityDescriptor& operator=(const VSecurityDescriptor& other);
    VSecurityDescriptor& operator=(PSECURITY_DESCRIPTOR source);
    ~VSecurityDescriptor();

    // Takes the contents of a descriptor of either form.
    void Assign(PSECURITY_DESCRIPTOR source);
    // A self-relative copy from LocalAlloc, freed by the caller with LocalFree; null on failure (recorded).
    PSECURITY_DESCRIPTOR MakeSelfRelative();
    PSECURITY_DESCRIPTOR GetDescriptor() { return &m_descriptor; }
    PSID GetOwner() const { return m_owner; }
    PSID GetGroup() const { return m_group; }
    PACL GetDacl() const { return m_dacl; }
    void SetOwner(PSID owner);
    void SetGroup(PSID group);
    // Null leaves no DACL present (everything granted); an empty ACL grants nothing.
    void SetDacl(PACL dacl);
    void SetNameResolver(ILookupEntity* resolver) { m_resolver = resolver; }
    ILookupEntity* GetNameResolver() const { return m_resolver; }
    const VSecurityRight* GetRights() const { return m_rights; }

    bool operator==(const VSecurityDescriptor& other) const;
    bool operator!=(const VSecurityDescriptor& other) const { return !(*this == other); }

    // Access checks with an all-zero generic mapping; true when granted.
    bool CheckThreadAccess(DWORD desired, DWORD& granted);
    bool CheckTokenAccess(HANDLE token, DWORD desired, DWORD& granted);
    // Owner, group and DACL of a file or folder.
    bool LoadFromFile(const WCHAR* path);

    // The text form: one "account,allow|deny,rights" line per DACL entry. Problems are reported through error
    // (0xA1040057 with the unresolved or rejected items), never through the descriptor's own last error.
    void ToText(VStringArray& lines, VReportMessageParams& error) const;
    void FromText(const VStringArray& lines, VReportMessageParams& error);

    VReportMessageParams& GetLastError() { return m_lastError; }

private:
    void FreeParts();
    void Record(DWORD error);
    bool Check(HANDLE token, DWORD desired, DWORD& granted);

    ILookupEntity* m_resolver;
    VReportMessageParams m_lastError;
    SECURITY_DESCRIPTOR m_descriptor;
    BYTE* m_owner;
    BYTE* m_group;
    PACL m_dacl;
    PACL m_sacl;
    const VSecurityRight* m_rights;
};

// This computer's name, fetched once per process.
const VUnicodeString& VGetCachedComputerName();
