// File security: creation security becomes permission bits, and permission bits read back as a descriptor.

#include "Accounts.h"
#include "FileSecurity.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Memory.h"
#include "Win32/Paths.h"
#include "Win32/Security.h"

#include <cerrno>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{
// Windows lets every account pass through folders (the traverse privilege): a folder that may be read may be
// entered.
mode_t Rights(ACCESS_MASK mask, bool folder)
{
    // The result is one octal digit, 0 to 7, with no class attached; callers multiply it by a
    // class pattern to place it.
    mode_t rights = 0;
    // An entry may carry generic rights or the specific file rights, so both are tested.
    // GENERIC_READ gives 4 for a file and 5 for a folder.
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
    // The first call passes no buffer and only fetches the size; a length still 0 afterwards
    // counts as failure.
    GetTokenInformation(token, which, nullptr, 0, &length);
    buffer.resize(length);
    const bool ok = length != 0 && GetTokenInformation(token, which, buffer.data(), length, &length);
    CloseHandle(token);
    if (!ok)
        return nullptr;
    // The SID lies inside the buffer, so the pointer is good only while the caller keeps that
    // vector alive and unresized.
    return which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                              : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer.data())->PrimaryGroup;
}

bool IsEveryoneLike(PSID sid)
{
    // Everyone, authenticated users, the users' alias: made once, as every creation asks.
    static const Platform::SidBytes kEveryoneLike[] = {
        Platform::Accounts::EveryoneSid(), Platform::Accounts::AuthenticatedUsersSid(),
        Platform::MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})};
    for (const Platform::SidBytes& known : kEveryoneLike)
        if (EqualSid(sid, Platform::SidPtr(known)))
            return true;
    return false;
}
}

namespace Platform
{
// Needs an object that already exists at the path. Every case with nothing to apply returns
// ERROR_SUCCESS, so a caller sees an error only when the change of owner itself fails.
DWORD ApplyOwnerFromSecurityAttributes(const std::string& path, const SECURITY_ATTRIBUTES* attributes)
{
    if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr)
        return ERROR_SUCCESS;
    PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL defaulted = FALSE;
    if (!IsValidSecurityDescriptor(descriptor) || !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        owner == nullptr)
        return ERROR_SUCCESS;
    // Owners that are no user account of this machine (the system, groups) have always left the object to its
    // creator, and still do.
    uid_t uid = 0;
    Accounts::PasswdEntry account;
    if (!Accounts::UidOfSid(owner, uid) || !Accounts::FindPasswd(uid, account))
        return ERROR_SUCCESS;
    struct stat status {};
    // lstat and the lchown below both act on a symbolic link itself, never on its target. A failed
    // lstat also counts as nothing to do.
    if (lstat(path.c_str(), &status) != 0 || status.st_uid == uid)
        return ERROR_SUCCESS;
    // The account's primary group is the starting value. The result of GidOfSid is not checked, so
    // this relies on it leaving gid alone when the SID has no group here.
    gid_t gid = account.gid;
    GetSecurityDescriptorGroup(descriptor, &group, &defaulted);
    if (group != nullptr)
        Accounts::GidOfSid(group, gid);
    return lchown(path.c_str(), uid, gid) == 0 ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_INVALID_OWNER);
}

// Allowed and denied bits are gathered separately over the whole DACL and combined at the end, so
// the order of entries does not matter and a denial wins. On false, mode is left untouched and the
// caller's own choice stands.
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
    // A null DACL grants everyone everything. An empty one is different: it passes through the
    // loop without adding a bit and gives mode 0.
    if (dacl == nullptr)
    {
        mode = limit;
        return true;
    }
    PSID owner = nullptr;
    // The result may be ignored because owner stays null without one, and the comparison below
    // tests for that.
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    // The caller's own SIDs are read at the first entry that needs them: a descriptor without entries, or with
    // entries for everyone and the owner only, needs no look at the token.
    std::vector<BYTE> userBuffer, groupBuffer;
    PSID user = nullptr;
    PSID group = nullptr;
    bool tokenRead = false;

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
        // Inherit-only entries are meant for children and say nothing about this object.
        if ((header->AceFlags & INHERIT_ONLY_ACE) ||
            (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE))
            continue;
        // Allowed and denied entries share one layout (header, mask, SID), so this cast serves
        // both.
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        // One bit for each class that the entry reaches: 0100 owner, 0010 group, 0001 others. It
        // stays 0 for an unrelated account, whose entry then changes nothing.
        mode_t classes = 0;
        if (IsEveryoneLike(sid))
            classes = 0111;
        else if (owner != nullptr && EqualSid(sid, owner))
            classes = 0100;
        else
        {
            // The flag is set even when a lookup fails, so the token is read at most once per
            // call; a null SID then simply matches nothing.
            if (!tokenRead)
            {
                user = TokenSid(TokenUser, userBuffer);
                group = TokenSid(TokenPrimaryGroup, groupBuffer);
                tokenRead = true;
            }
            if (user != nullptr && EqualSid(sid, user))
                classes = 0100;
            else if (group != nullptr && EqualSid(sid, group))
                classes = 0010;
        }
        // Multiplying copies the rights digit into each class: 6 * 0111 is 0666, and 5 * 0100 is
        // 0500. A digit is at most 7, so nothing carries into the next class.
        const mode_t bits = Rights(ace->Mask, folder) * classes;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE)
            allowed |= bits;
        else
            denied |= bits;
    }
    // For a file with Everyone allowed to read (0444) and the owner allowed everything (0700), the
    // sum is 0744, and the limit 0666 makes it 0644.
    mode = allowed & ~denied & limit;
    return true;
}
}

using namespace Platform;

namespace
{
// The reverse of Rights for one class. Only the low three bits count, so callers shift the wanted
// class down first. DELETE travels with write.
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

// The POSIX access ACL of a file as the kernel keeps it in its extended attribute: a version, then entries of
// tag, permissions and id, all little-endian.
constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
// Only these tags are looked for: the owner's and the others' permissions are read from the file
// mode instead.
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObject = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;

// Must stay 8 bytes in this field order, because ReadAccessAcl copies raw attribute bytes straight
// over it. The id has a meaning only for named users and groups.
struct AclEntry
{
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
};

// The entries of the file's access ACL; empty when it has none (only the permission bits).
std::vector<AclEntry> ReadAccessAcl(const std::string& path)
{
    std::vector<AclEntry> entries;
    // Room for the 4-byte version and 64 entries, 516 bytes, which spares most files a second
    // call; a longer list fails with ERANGE and is fetched again at its real size.
    std::vector<BYTE> raw(4 + 8 * 64);
    ssize_t n = getxattr(path.c_str(), kAccessAclName, raw.data(), raw.size());
    if (n < 0 && errno == ERANGE)
    {
        n = getxattr(path.c_str(), kAccessAclName, nullptr, 0);
        if (n > 0)
        {
            raw.resize(static_cast<size_t>(n));
            n = getxattr(path.c_str(), kAccessAclName, raw.data(), raw.size());
        }
    }
    uint32_t version = 0;
    // The length test comes first, so the version is copied only when 4 bytes are there. A failed
    // read (-1), a short value and another version all end as an empty list.
    if (n < 4 || (std::memcpy(&version, raw.data(), 4), le32toh(version)) != kAclVersion)
        return entries;
    // Only whole entries are taken: 28 bytes give three, at offsets 4, 12 and 20, and a trailing
    // fragment is ignored.
    for (ssize_t at = 4; at + 8 <= n; at += 8)
    {
        AclEntry entry;
        std::memcpy(&entry, raw.data() + at, 8);
        entries.push_back({le16toh(entry.tag), le16toh(entry.permissions), le32toh(entry.id)});
    }
    return entries;
}
}

// Builds owner, group and DACL from the file's status, puts the requested parts in an absolute
// descriptor, and copies that into the caller's buffer in self-relative form.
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
    // stat follows symbolic links, as getxattr does in ReadAccessAcl, so mode and ACL describe the
    // same target.
    if (stat(linuxPath.c_str(), &info) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    const SidBytes owner = Accounts::UserSid(info.st_uid);
    const SidBytes group = Accounts::GroupSid(info.st_gid);
    // With an ACL, the group bits of the mode are its mask, and the owning group's own permissions are an entry.
    const std::vector<AclEntry> acl = ReadAccessAcl(linuxPath);
    // Without a mask entry, 07 restricts nothing. Mask and group permissions are both settled
    // before any grant is made, so their order in the ACL does not matter.
    mode_t mask = 07;
    mode_t groupBits = (info.st_mode >> 3) & 07;
    for (const AclEntry& entry : acl)
        if (entry.tag == kAclMask)
            mask = entry.permissions & 07;
        else if (entry.tag == kAclGroupObject)
            groupBits = entry.permissions & 07;
    std::vector<std::pair<SidBytes, ACCESS_MASK>> grants;
    // The owner's entry is added even for mode 0, since an owner can still read and change the
    // permissions. The mask does not apply to it.
    grants.emplace_back(owner, RightsOf(info.st_mode >> 6) | READ_CONTROL | WRITE_DAC);
    // Named users come before named groups, each cut down by the mask: permissions 7 under mask 5
    // are reported as 5, and an entry left with nothing is dropped.
    for (const uint16_t tag : {kAclUser, kAclGroup})
        for (const AclEntry& entry : acl)
            if (entry.tag == tag && (entry.permissions & mask) != 0)
                grants.emplace_back(tag == kAclUser ? Accounts::UserSid(entry.id) : Accounts::GroupSid(entry.id),
                                    RightsOf(entry.permissions & mask));
    if (const ACCESS_MASK rights = RightsOf(acl.empty() ? groupBits : groupBits & mask); rights != 0)
        grants.emplace_back(group, rights);
    // Unshifted, the low three bits of the mode are those of the others.
    if (const ACCESS_MASK rights = RightsOf(info.st_mode); rights != 0)
        grants.emplace_back(Accounts::EveryoneSid(), rights);
    // Each entry takes 8 bytes for header and mask plus its SID, so counting the largest SID for
    // each leaves room for all the additions below.
    std::vector<BYTE> aclBuffer(sizeof(ACL) + grants.size() * (8 + SECURITY_MAX_SID_SIZE));
    auto* dacl = reinterpret_cast<PACL>(aclBuffer.data());
    InitializeAcl(dacl, static_cast<DWORD>(aclBuffer.size()), ACL_REVISION);
    for (const auto& [sid, rights] : grants)
        AddAccessAllowedAce(dacl, ACL_REVISION, rights, SidPtr(sid));
    // This descriptor only points at owner, group and aclBuffer, so all three must live until the
    // last MakeSelfRelativeSD.
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    if ((information & OWNER_SECURITY_INFORMATION) != 0)
        SetSecurityDescriptorOwner(&sd, SidPtr(owner), FALSE);
    if ((information & GROUP_SECURITY_INFORMATION) != 0)
        SetSecurityDescriptorGroup(&sd, SidPtr(group), FALSE);
    if ((information & DACL_SECURITY_INFORMATION) != 0)
        SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
    DWORD size = 0;
    // This call only measures. The size reaches the caller even on failure, so it can ask with a
    // null buffer, allocate, and call again.
    MakeSelfRelativeSD(&sd, nullptr, &size);
    *needed = size;
    if (descriptor == nullptr || length < size)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return MakeSelfRelativeSD(&sd, descriptor, &length);
}

namespace
{
// SYSTEM, Administrators and the administrator's account.
bool IsRoot(PSID sid)
{
    uid_t uid;
    return Accounts::UidOfSid(sid, uid) && uid == 0;
}

// The owner for a DACL when none is given: the one ordinary account it grants something, else root when it
// grants SYSTEM or Administrators, else the current one. Two ordinary accounts cannot both own the file.
DWORD OwnerForDacl(PACL dacl, uid_t& owner)
{
    // On entry owner holds the file's present owner, and it keeps that value when the DACL names
    // neither an ordinary account nor root.
    bool root = false;
    bool user = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        LPVOID entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return ERROR_INVALID_ACL;
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // Denied entries are passed over: being refused something is no sign of owning the file.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Header.AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        uid_t uid;
        if (!Accounts::UidOfSid(sid, uid))
            continue;
        // Root is only noted, so it can stand beside an ordinary account without a conflict. The
        // same account may appear repeatedly; a second, different one is refused.
        if (uid == 0)
            root = true;
        else if (user && uid != owner)
            return ERROR_NOT_SUPPORTED;
        else
        {
            user = true;
            owner = uid;
        }
    }
    if (!user && root)
        owner = 0;
    return ERROR_SUCCESS;
}

// The permission bits a DACL gives a file of the owner and group.
DWORD ModeForDacl(PACL dacl, uid_t owner, gid_t group, bool folder, mode_t& mode)
{
    // Stricter than ModeFromSecurityAttributes: an entry the permission bits cannot express is an
    // error instead of being skipped. The mode is written only on success.
    mode_t allowed = 0, denied = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        LPVOID entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            return ERROR_INVALID_ACL;
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((ace->Header.AceFlags & INHERIT_ONLY_ACE) != 0 ||
            (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE))
            continue;
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        uid_t uid;
        gid_t gid;
        // The first match decides. Root's entry adds nothing when another account owns the file,
        // as root passes permission bits anyway. An unrelated SID is refused only if its mask
        // holds read, write or execute rights; one with READ_CONTROL alone is ignored.
        mode_t classes = 0;
        if (IsEveryoneLike(sid))
            classes = 0111;
        else if (IsRoot(sid))
            classes = owner == 0 ? 0100 : 0;
        else if (Accounts::UidOfSid(sid, uid) && uid == owner)
            classes = 0100;
        else if (Accounts::GidOfSid(sid, gid) && gid == group)
            classes = 0010;
        else if (Rights(ace->Mask, folder) != 0)
            return ERROR_NOT_SUPPORTED;
        // On a folder, GENERIC_ALL for the owner gives 0700 and GENERIC_READ for the group 0050,
        // together 0750.
        const mode_t bits = Rights(ace->Mask, folder) * classes;
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
            allowed |= bits;
        else
            denied |= bits;
    }
    // Files never become executable through a DACL.
    mode = allowed & ~denied & (folder ? 0777 : 0666);
    return ERROR_SUCCESS;
}

// Everything is resolved and checked before the first change, so a refused request leaves the file
// as it was. A system call failing later can leave the earlier steps in place.
DWORD ApplySecurity(int fd, SECURITY_INFORMATION securityInfo, PSID ownerSid, PSID groupSid, PACL dacl)
{
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return Win32ErrorFromErrno(errno);
    // The present ids are the defaults; what the request does not name stays, except that a DACL
    // may choose the owner below.
    uid_t owner = info.st_uid;
    gid_t group = info.st_gid;
    if ((securityInfo & OWNER_SECURITY_INFORMATION) != 0 && !Accounts::UidOfSid(ownerSid, owner))
        return ERROR_INVALID_OWNER;
    if ((securityInfo & GROUP_SECURITY_INFORMATION) != 0 && !Accounts::GidOfSid(groupSid, group))
        return ERROR_INVALID_PRIMARY_GROUP;
    const bool setDacl = (securityInfo & DACL_SECURITY_INFORMATION) != 0;
    const bool folder = S_ISDIR(info.st_mode);
    // This value stands when a null DACL is set, which opens the file to everyone.
    mode_t mode = folder ? 0777 : 0666;
    if (setDacl && dacl != nullptr)
    {
        if (!IsValidAcl(dacl))
            return ERROR_INVALID_ACL;
        if ((securityInfo & OWNER_SECURITY_INFORMATION) == 0)
            if (const DWORD error = OwnerForDacl(dacl, owner); error != ERROR_SUCCESS)
                return error;
        // Comes after owner and group are final, because entries are matched against the new ids,
        // not the old ones.
        if (const DWORD error = ModeForDacl(dacl, owner, group, folder, mode); error != ERROR_SUCCESS)
            return error;
    }
    // The narrower permissions come first, so the new owner never meets the old, wider ones.
    if (setDacl && fchmod(fd, mode) != 0)
        return Win32ErrorFromErrno(errno);
    // Skipped when nothing changes, so setting only a DACL needs no right to give files away.
    if ((owner != info.st_uid || group != info.st_gid) && fchown(fd, owner, group) != 0)
        return Win32ErrorFromErrno(errno);
    // Old ACL entries would go on granting access beside the new mode. A file without an ACL
    // (ENODATA) or a file system without them (ENOTSUP) is already in the wanted state.
    if (setDacl && fremovexattr(fd, kAccessAclName) != 0 && errno != ENODATA && errno != ENOTSUP)
        return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}
}

// Errors come back as the return value, not through the last error. The unnamed last parameter is
// the SACL, a request for which is refused.
DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInfo,
                            PSID owner, PSID group, PACL dacl, PACL)
{
    if (objectName == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (objectType != SE_FILE_OBJECT || (securityInfo & SACL_SECURITY_INFORMATION) != 0)
        return ERROR_NOT_SUPPORTED;
    std::string path;
    if (const DWORD error = ToLinuxPath(objectName, path); error != ERROR_SUCCESS)
        return error;
    // One descriptor keeps all the steps on the same object even if the path is renamed meanwhile.
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a final symbolic
    // link with ELOOP, reported below as denied access.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Win32ErrorFromErrno(errno == ELOOP ? EACCES : errno);
    const DWORD error = ApplySecurity(fd, securityInfo, owner, group, dacl);
    close(fd);
    return error;
}
