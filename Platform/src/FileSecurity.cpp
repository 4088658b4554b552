// File security: creation security becomes permission bits, and permission bits read back as a descriptor.

#include "Accounts.h"
#include "FileSecurity.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Memory.h"
#include "Win32/Paths.h"
#include "Win32/Security.h"

#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace
{
// Windows lets every account pass through folders (the traverse privilege): a folder that may be read may be
// entered.
mode_t Rights(ACCESS_MASK mask, bool folder)
{
    mode_t rights = 0;
    if (mask & (GENERIC_ALL | GENERIC_READ | FILE_READ_DATA))
        rights |= folder ? 5 : 4;
    if (mask & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA))
        rights |= 2;
    if (mask & (GENERIC_ALL | GENERIC_EXECUTE | FILE_EXECUTE))
        rights |= 1;
    return rights;
}

// A SID of the caller's token (TokenUser or TokenPrimaryGroup), kept in the buffer.
PSID TokenSid(TOKEN_INFORMATION_CLASS which, std::vector<BYTE>& buffer)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD length = 0;
    GetTokenInformation(token, which, nullptr, 0, &length);
    buffer.resize(length);
    const bool ok = length != 0 && GetTokenInformation(token, which, buffer.data(), length, &length);
    CloseHandle(token);
    if (!ok)
        return nullptr;
    return which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                              : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer.data())->PrimaryGroup;
}

bool IsEveryoneLike(PSID sid)
{
    for (const WCHAR* text : {u"S-1-1-0", u"S-1-5-11", u"S-1-5-32-545"})
    {
        PSID known = nullptr;
        if (!ConvertStringSidToSidW(text, &known))
            continue;
        const bool equal = EqualSid(sid, known);
        LocalFree(known);
        if (equal)
            return true;
    }
    return false;
}
}

namespace Platform
{
bool ModeFromSecurityAttributes(const SECURITY_ATTRIBUTES* attributes, bool folder, mode_t& mode)
{
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr)
        return false;
    PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!IsValidSecurityDescriptor(descriptor) || !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) ||
        !present)
        return false;
    const mode_t limit = folder ? 0777 : 0666;
    if (dacl == nullptr)
    {
        mode = limit;
        return true;
    }
    PSID owner = nullptr;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    std::vector<BYTE> userBuffer, groupBuffer;
    PSID user = TokenSid(TokenUser, userBuffer);
    PSID group = TokenSid(TokenPrimaryGroup, groupBuffer);

    ACL_SIZE_INFORMATION size {};
    if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation))
        return false;
    mode_t allowed = 0, denied = 0;
    for (DWORD i = 0; i < size.AceCount; ++i)
    {
        LPVOID entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) ||
            (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE))
            continue;
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        mode_t classes = 0;
        if (IsEveryoneLike(sid))
            classes = 0111;
        else if ((owner != nullptr && EqualSid(sid, owner)) || (user != nullptr && EqualSid(sid, user)))
            classes = 0100;
        else if (group != nullptr && EqualSid(sid, group))
            classes = 0010;
        const mode_t bits = Rights(ace->Mask, folder) * classes;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE)
            allowed |= bits;
        else
            denied |= bits;
    }
    mode = allowed & ~denied & limit;
    return true;
}
}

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
