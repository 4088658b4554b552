#include "Server/ServiceFileSecurity.h"

#include "Server/ServiceNames.h"

#include "Core/VAcl.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "IO/ServiceAccount.h"
#include "Win32/Registry.h"

#include <string>
#include <vector>

namespace
{
SID_IDENTIFIER_AUTHORITY NtAuthority()
{
    return SECURITY_NT_AUTHORITY;
}

// Local system, Administrators, root's own account (the owner of the files root makes), and the service's
// logon account when it has one of its own.
std::vector<VSid> TrustedSids()
{
    std::vector<VSid> sids;
    sids.emplace_back(NtAuthority(), 1, SECURITY_LOCAL_SYSTEM_RID);
    sids.emplace_back(NtAuthority(), 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    VSid root = VGetAdministratorSid();
    if (!root.IsNull())
        sids.push_back(root);
    const VSid account = VGetServiceAccountSid(GetServiceName());
    if (!account.IsNull())
        sids.push_back(account);
    return sids;
}
}

bool IsServiceFileSecure(const WCHAR* path)
{
    VSecurityDescriptor descriptor;
    // No access list at all grants everyone everything.
    if (!descriptor.LoadFromFile(path) || descriptor.GetDacl() == nullptr)
        return false;
    const std::vector<VSid> trusted = TrustedSids();
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
    {
        // An entry that grants nothing opens nothing.
        if (type != ACCESS_ALLOWED_ACE_TYPE || mask == 0)
            continue;
        bool known = false;
        for (const VSid& candidate : trusted)
            known = known || candidate.IsEqual(sid);
        if (!known)
            return false;
    }
    return true;
}

namespace
{
// Full access for the local system, the Administrators and the service's own logon account; known tells whether
// the service's configuration could be read.
void GrantTrustedAccess(VAcl& acl, bool& known)
{
    acl.GrantSid(VSid(NtAuthority(), 1, SECURITY_LOCAL_SYSTEM_RID), FILE_ALL_ACCESS, 0);
    acl.GrantSid(VSid(NtAuthority(), 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS), FILE_ALL_ACCESS, 0);
    const VUnicodeString account = VGetServiceAccount(GetServiceName(), known);
    if (!account.IsEmpty())
        acl.Grant(account, FILE_ALL_ACCESS);
}
}

void BuildServiceFileSecurity(VSecurityDescriptor& descriptor)
{
    bool known = false;
    VAcl acl;
    GrantTrustedAccess(acl, known);
    const VSid administrators(NtAuthority(), 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    descriptor.SetOwner(administrators);
    descriptor.SetGroup(administrators);
    descriptor.SetDacl(acl.Get());
}

DWORD SetServiceFileSecurity(const WCHAR* path, bool everyoneReads)
{
    bool known = false;
    VAcl acl;
    GrantTrustedAccess(acl, known);
    if (everyoneReads)
    {
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        acl.GrantSid(VSid(world, 1, SECURITY_WORLD_RID), FILE_GENERIC_READ, 0);
    }
    VSid administrators(NtAuthority(), 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    SECURITY_INFORMATION information = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    PSID owner = nullptr;
    PSID group = nullptr;
    if (!known)
    {
        information |= OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
        owner = administrators;
        group = administrators;
    }
    std::u16string name(path);
    return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, information, owner, group, acl.Get(), nullptr);
}

void BuildAdministratorsOnlySecurity(VSecurityDescriptor& descriptor)
{
    const VSid administrators(NtAuthority(), 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    VAcl acl;
    acl.GrantSid(administrators, 1, 0);
    descriptor.SetOwner(administrators);
    descriptor.SetGroup(administrators);
    descriptor.SetDacl(acl.Get());
}

SECURITY_ATTRIBUTES* GetConfigurationKeySecurityAttributes()
{
    static SECURITY_ATTRIBUTES* const attributes = [] {
        static VAcl acl;
        static VSecurityDescriptor descriptor;
        static SECURITY_ATTRIBUTES built {};
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        VSid everyone(world, 1, SECURITY_WORLD_RID);
        VSid administrators(NtAuthority(), 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
        VSid system(NtAuthority(), 1, SECURITY_LOCAL_SYSTEM_RID);
        acl.GrantSid(everyone, KEY_READ, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        acl.GrantSid(administrators, KEY_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        acl.GrantSid(system, KEY_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        descriptor.SetDacl(acl.Get());
        built.nLength = sizeof built;
        built.lpSecurityDescriptor = descriptor.GetDescriptor();
        built.bInheritHandle = FALSE;
        return &built;
    }();
    return attributes;
}
