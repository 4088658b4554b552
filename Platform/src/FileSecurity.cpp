// File descriptors built from the owner, group and permission bits.

#include "Accounts.h"

#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Security.h"

#include <cstring>
#include <sys/stat.h>
#include <vector>

using namespace Platform;

namespace
{
ACCESS_MASK RightsOf(mode_t bits)
{
    ACCESS_MASK mask = 0;
    if ((bits & 4) != 0)
        mask |= FILE_GENERIC_READ;
    if ((bits & 2) != 0)
        mask |= FILE_GENERIC_WRITE | DELETE;
    if ((bits & 1) != 0)
        mask |= FILE_GENERIC_EXECUTE;
    return mask;
}
}

BOOL GetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      LPDWORD needed)
{
    if (path == nullptr || needed == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string linuxPath;
    if (const DWORD error = ToLinuxPath(path, linuxPath); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    struct stat info {};
    if (stat(linuxPath.c_str(), &info) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    const SidBytes owner = Accounts::UserSid(info.st_uid);
    const SidBytes group = Accounts::GroupSid(info.st_gid);
    const SidBytes everyone = Accounts::EveryoneSid();
    std::vector<BYTE> aclBuffer(sizeof(ACL) + 3 * (8 + SECURITY_MAX_SID_SIZE));
    auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
    InitializeAcl(acl, static_cast<DWORD>(aclBuffer.size()), ACL_REVISION);
    AddAccessAllowedAce(acl, ACL_REVISION, RightsOf(info.st_mode >> 6) | READ_CONTROL | WRITE_DAC, SidPtr(owner));
    if (const ACCESS_MASK mask = RightsOf(info.st_mode >> 3); mask != 0)
        AddAccessAllowedAce(acl, ACL_REVISION, mask, SidPtr(group));
    if (const ACCESS_MASK mask = RightsOf(info.st_mode); mask != 0)
        AddAccessAllowedAce(acl, ACL_REVISION, mask, SidPtr(everyone));
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    if ((information & OWNER_SECURITY_INFORMATION) != 0)
        SetSecurityDescriptorOwner(&sd, SidPtr(owner), FALSE);
    if ((information & GROUP_SECURITY_INFORMATION) != 0)
        SetSecurityDescriptorGroup(&sd, SidPtr(group), FALSE);
    if ((information & DACL_SECURITY_INFORMATION) != 0)
        SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    DWORD size = 0;
    MakeSelfRelativeSD(&sd, nullptr, &size);
    *needed = size;
    if (descriptor == nullptr || length < size)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return MakeSelfRelativeSD(&sd, descriptor, &length);
}
