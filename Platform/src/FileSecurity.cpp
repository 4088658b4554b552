#include "FileSecurity.h"

#include "Win32/File.h"
#include "Win32/Memory.h"
#include "Win32/Security.h"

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
