#include "Server/ServiceFileSecurity.h"

#include "Server/ServiceNames.h"

#include "Core/VAcl.h"
#include "Core/VLsaLookup.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "Win32/Service.h"
#include "Win32/Text.h"

#include <vector>

namespace
{
SID_IDENTIFIER_AUTHORITY NtAuthority()
{
    return SECURITY_NT_AUTHORITY;
}

// The account the service runs under, from its service configuration: empty for the local system, or when the
// configuration cannot be read (known tells which).
VUnicodeString ServiceAccount(bool& known)
{
    known = false;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr)
        return VUnicodeString();
    VUnicodeString account;
    if (SC_HANDLE service = OpenServiceW(manager, GetServiceName(), SERVICE_QUERY_CONFIG))
    {
        DWORD needed = 0;
        QueryServiceConfigW(service, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed);
        auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buffer.data());
        if (needed != 0 && QueryServiceConfigW(service, config, needed, &needed))
        {
            known = true;
            const VUnicodeString name(config->lpServiceStartName != nullptr ? config->lpServiceStartName : u"");
            if (name != VUnicodeString(u"LocalSystem"))
            {
                const std::u16string text(static_cast<const WCHAR*>(name));
                account = text.rfind(u".\\", 0) == 0
                              ? VGetAccountDomainName() + VUnicodeString(u"\\") + VUnicodeString(text.substr(2).c_str())
                              : name;
            }
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return account;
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
    bool known = false;
    const VUnicodeString account = ServiceAccount(known);
    if (!account.IsEmpty())
    {
        VLsaNameLookup lookup;
        PSID sid = nullptr;
        SID_NAME_USE use {};
        if (lookup.LookupName(account, sid, use) && sid != nullptr)
        {
            VSid found;
            found.Set(sid);
            sids.push_back(found);
        }
    }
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
    const VUnicodeString account = ServiceAccount(known);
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

DWORD SetServiceFileSecurity(const WCHAR* path)
{
    bool known = false;
    VAcl acl;
    GrantTrustedAccess(acl, known);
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
