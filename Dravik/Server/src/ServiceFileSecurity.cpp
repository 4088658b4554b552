#include "Server/ServiceFileSecurity.h"

#include "Core/VAcl.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"

#include <vector>

namespace
{
SID_IDENTIFIER_AUTHORITY NtAuthority()
{
    return SECURITY_NT_AUTHORITY;
}

// Local system, Administrators, and root's own account, which owns the files root makes.
std::vector<VSid> TrustedSids()
{
    std::vector<VSid> sids;
    sids.emplace_back(NtAuthority(), 1, SECURITY_LOCAL_SYSTEM_RID);
    sids.emplace_back(NtAuthority(), 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    VSid root = VGetAdministratorSid();
    if (!root.IsNull())
        sids.push_back(root);
    return sids;
}
}

bool IsServiceFileSecure(const WCHAR* path)
{
    VSecurityDescriptor descriptor;
    if (!descriptor.LoadFromFile(path) || descriptor.GetDacl() == nullptr)
        return false;
    const std::vector<VSid> trusted = TrustedSids();
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
    {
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
