/*
 * Moves one set of file attributes between the SFTP wire format of versions 3 to 6, open file
 * handles, directory listing entries and Windows security descriptors. A flags word records which
 * fields hold a value, and reading, writing and applying go by it together with the version.
 * Outbound, an object is filled from a handle or a listing entry and then written to a packet
 * under the caller's masks. Inbound, a block is parsed first, and its values are then applied to a
 * handle or turned into a security descriptor. A failed call can leave the object or the file
 * partly changed.
 */
#include "SSH2/SftpAttrib.h"

#include "SSH2/SSHBuffer.h"
#include "SSH2/SSHPacket.h"
#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <memory>

namespace SSH2
{
namespace
{
// The flags each version defines; a block with any other flag has fields we cannot step over.
DWORD KnownFlags(DWORD version)
{
    using namespace SftpFlag;
    // Version 3 covers uid with gid, and access with modify time, by one flag each. From version 4
    // on, owner and group travel as names and each time has a flag of its own.
    if (version <= 3)
        return Size | UidGid | Permissions | AcModTime | Extended;
    DWORD known = Size | Permissions | AccessTime | CreateTime | ModifyTime | Acl | OwnerGroup | Subseconds | Extended;
    // The sets build on each other, so version 6 also gets the version 5 flag.
    if (version >= 5)
        known |= AttribBits;
    if (version >= 6)
        known |= AllocationSize | TextHint | MimeType | LinkCount | UntranslatedName | ChangeTime;
    return known;
}

// The file-type bits that stand for a type in the permission field.
DWORD ModeTypeBits(BYTE type)
{
    switch (type)
    {
    case FILE_STAT_TYPE_REGULAR:
        return FILE_STAT_MODE_REGULAR;
    case FILE_STAT_TYPE_DIRECTORY:
        return FILE_STAT_MODE_DIRECTORY;
    case FILE_STAT_TYPE_SYMLINK:
        return 0120000;
    case FILE_STAT_TYPE_SOCKET:
        return 0140000;
    case FILE_STAT_TYPE_CHAR_DEVICE:
        return 0020000;
    case FILE_STAT_TYPE_BLOCK_DEVICE:
        return 0060000;
    case FILE_STAT_TYPE_FIFO:
        return 0010000;
    // Zero tells PutPacket that there is no type to merge into the permissions.
    default:
        return 0;
    }
}

// The type a POSIX mode's type bits stand for.
BYTE TypeOfMode(DWORD mode)
{
    // Searches through ModeTypeBits instead of keeping a second table, so the two directions
    // cannot disagree. A mode of 0120777 has type bits 0120000 and gives the symlink type; bits
    // that match no listed type give UNKNOWN.
    for (const BYTE type : {FILE_STAT_TYPE_REGULAR, FILE_STAT_TYPE_DIRECTORY, FILE_STAT_TYPE_SYMLINK,
                            FILE_STAT_TYPE_SOCKET, FILE_STAT_TYPE_CHAR_DEVICE, FILE_STAT_TYPE_BLOCK_DEVICE,
                            FILE_STAT_TYPE_FIFO})
        if (ModeTypeBits(type) == (mode & FILE_STAT_MODE_TYPE_MASK))
            return type;
    return FILE_STAT_TYPE_UNKNOWN;
}

// The ACE masks of versions 4 to 6 are Windows file rights: read, write, execute as the POSIX bits grant them.
constexpr DWORD kAceRead = 0x0001 | 0x0008;           // read data / list, read named attributes
constexpr DWORD kAceWrite = 0x0002 | 0x0004 | 0x0010; // write data / add file, append / add folder, write named
constexpr DWORD kAceExecute = 0x0020;
constexpr DWORD kAceAlways = 0x0080 | 0x20000 | 0x100000;     // read attributes, read ACL, synchronize
constexpr DWORD kAceOwnerExtra = 0x0100 | 0x40000 | 0x80000;  // write attributes, write ACL, write owner

DWORD AceMaskOf(DWORD rwx)
{
    // Looks at the low three bits only, so callers can shift a mode without masking it. For the
    // group of mode 0754, the shift by 3 gives 075, whose low digit 5 grants read and execute:
    // 0x1200A9.
    return kAceAlways | ((rwx & 4) ? kAceRead : 0) | ((rwx & 2) ? kAceWrite : 0) | ((rwx & 1) ? kAceExecute : 0);
}

void PutString(IPacket* out, std::string_view bytes)
{
    out->PutBytes(bytes.data(), static_cast<DWORD>(bytes.size()), PacketLength32);
}

void PutTime(IPacket* out, const FILE_STAT_TIME& time, bool subseconds)
{
    // The nanoseconds go out only under the Subseconds flag, because the reader uses that flag to
    // tell whether a time takes 8 or 12 bytes.
    out->PutInt64(time.Seconds);
    if (subseconds)
        out->PutUInt32(time.Nanoseconds);
}

// The SID a token of the calling thread (or else the process) holds as user or primary group.
std::vector<BYTE> CallerSid(bool group)
{
    HANDLE token = nullptr;
    // A thread has a token of its own only while it impersonates, hence the fallback to the
    // process. TRUE has the access check made against the process's identity and not the
    // impersonated user's.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    BYTE buffer[256];
    DWORD length = 0;
    std::vector<BYTE> sid;
    if (GetTokenInformation(token, group ? TokenPrimaryGroup : TokenUser, buffer, sizeof buffer, &length))
    {
        PSID found = group ? reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer)->PrimaryGroup
                           : reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
        // The SID lies inside the stack buffer, so its bytes are copied out before the function
        // returns.
        sid.assign(static_cast<BYTE*>(found), static_cast<BYTE*>(found) + GetLengthSid(found));
    }
    CloseHandle(token);
    return sid;
}

std::vector<BYTE> SidOfName(const std::u16string& name)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidLength = sizeof sid;
    WCHAR domain[256];
    DWORD domainLength = 256;
    SID_NAME_USE use;
    // Any failed lookup gives an empty vector, which callers take to mean that the name has no
    // SID. The domain is fetched by the call but not used.
    if (!LookupAccountNameW(nullptr, name.c_str(), sid, &sidLength, domain, &domainLength, &use))
        return {};
    return std::vector<BYTE>(sid, sid + GetLengthSid(sid));
}
}

// The SID and the name exclude each other: setting one clears the other. The numeric id survives
// both, so it can be set before or after. A null or invalid SID leaves only the number.
void SftpSecurityIdentifier::Set(PSID sid)
{
    m_name.clear();
    if (sid == nullptr || !IsValidSid(sid))
    {
        m_sid.clear();
        return;
    }
    m_sid.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

void SftpSecurityIdentifier::SetName(std::u16string name)
{
    m_sid.clear();
    m_name = std::move(name);
}

void SftpSecurityIdentifier::Clear()
{
    m_sid.clear();
    m_name.clear();
    m_id = 0;
}

// Picks the best text there is: the stored name, then the account name of the SID, then the SID in
// string form, and last the number in decimal. An identifier with only the id 1000 gives "1000".
std::u16string SftpSecurityIdentifier::SmartGet() const
{
    if (!m_name.empty() || m_sid.empty())
        return m_name.empty() ? Utf8ToUtf16(std::to_string(m_id)) : m_name;
    WCHAR name[256];
    DWORD nameLength = 256;
    WCHAR domain[256];
    DWORD domainLength = 256;
    SID_NAME_USE use;
    // Only the account name is returned; the domain is dropped.
    if (LookupAccountSidW(nullptr, GetSid(), name, &nameLength, domain, &domainLength, &use))
        return std::u16string(name, nameLength);
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(GetSid(), &text))
        return Utf8ToUtf16(std::to_string(m_id));
    std::u16string result(text);
    // The system allocated the text, so it must go back through LocalFree, after the copy has been
    // made.
    LocalFree(text);
    return result;
}

// Clamps the version to 3 through 6, so 2 becomes 3 and 9 becomes 6. The other methods rely on
// this when they test for exactly 3 and treat the rest as version 4 or later.
SftpAttrib::SftpAttrib(DWORD version) : m_version(version < 3 ? 3 : (version > 6 ? 6 : version)) {}

bool SftpAttrib::IsOwnerGroupValid() const
{
    return (m_flags & (m_version == 3 ? SftpFlag::UidGid : SftpFlag::OwnerGroup)) != 0;
}

void SftpAttrib::SetSize(ULONGLONG size)
{
    m_size = size;
    m_flags |= SftpFlag::Size;
}

void SftpAttrib::SetPermissions(DWORD permissions)
{
    m_permissions = permissions;
    m_flags |= SftpFlag::Permissions;
}

void SftpAttrib::SetAttribBits(DWORD bits, DWORD valid)
{
    // Bits outside the valid mask are dropped: bits 5 with valid 1 stores 1.
    m_attribBits = bits & valid;
    m_attribBitsValid = valid;
    m_flags |= SftpFlag::AttribBits;
}

void SftpAttrib::SetTimeFlag(DWORD v4Flag)
{
    // Version 3 has one flag for both times, so setting just one of them marks the other as
    // present too. Callers on version 3 should set both, or the unset one is sent and applied with
    // whatever it holds.
    m_flags |= m_version == 3 ? SftpFlag::AcModTime : v4Flag;
}

void SftpAttrib::SetAccessTime(ULONGLONG seconds)
{
    m_accessTime = FILE_STAT_TIME {static_cast<LONGLONG>(seconds), 0};
    SetTimeFlag(SftpFlag::AccessTime);
}

void SftpAttrib::SetModifyTime(ULONGLONG seconds)
{
    m_modifyTime = FILE_STAT_TIME {static_cast<LONGLONG>(seconds), 0};
    SetTimeFlag(SftpFlag::ModifyTime);
}

void SftpAttrib::AddExtension(std::string name, std::string data)
{
    m_extensions.emplace_back(std::move(name), std::move(data));
    m_flags |= SftpFlag::Extended;
}

// Starts again from an empty object of the same version, so no field of an earlier read survives.
// After a false return the object holds whatever was read before the failure, so its contents
// should not be used.
bool SftpAttrib::GetPacket(SSHPacket* packet)
{
    if (packet == nullptr)
        return false;
    PacketExceptionController controller(packet);
    *this = SftpAttrib(m_version);
    return ReadBlock(*packet);
}

bool SftpAttrib::ReadBlock(SSHPacket& packet)
{
    using namespace SftpFlag;
    // The flags are checked against the version once, here, which is why the later tests for
    // fields such as MimeType or LinkCount need no version check. From here on the fields are read
    // in wire order, which must stay the same as in PutPacket.
    if (!packet.Get_uint32(m_flags) || (m_flags & ~KnownFlags(m_version)) != 0)
        return false;
    // Version 3 has no type byte, so m_type keeps its reset value there, even if the permissions
    // carry type bits.
    if (m_version >= 4 && !packet.Get_byte(m_type))
        return false;
    if ((m_flags & Size) && !packet.Get_uint64(m_size))
        return false;
    if ((m_flags & AllocationSize) && !packet.Get_uint64(m_allocationSize))
        return false;
    if (m_version == 3 && (m_flags & UidGid))
    {
        DWORD uid;
        DWORD gid;
        if (!packet.Get_uint32(uid) || !packet.Get_uint32(gid))
            return false;
        m_owner.SetId(uid);
        m_group.SetId(gid);
    }
    if (m_version >= 4 && (m_flags & OwnerGroup))
    {
        std::u16string owner;
        std::u16string group;
        if (!packet.Get_UTF8(owner) || !packet.Get_UTF8(group))
            return false;
        m_owner.SetName(std::move(owner));
        m_group.SetName(std::move(group));
    }
    if ((m_flags & Permissions) && !packet.Get_uint32(m_permissions))
        return false;
    if (m_version == 3)
    {
        DWORD atime;
        DWORD mtime;
        if (m_flags & AcModTime)
        {
            if (!packet.Get_uint32(atime) || !packet.Get_uint32(mtime))
                return false;
            // The 32-bit seconds are unsigned and are widened without a sign, so 0xFFFFFFFF
            // becomes 4294967295 and not -1.
            m_accessTime = FILE_STAT_TIME {atime, 0};
            m_modifyTime = FILE_STAT_TIME {mtime, 0};
        }
    }
    else
    {
        // The list is in wire order and cannot be rearranged. With Subseconds set, each time that
        // is present is followed by its own nanoseconds.
        for (auto [flag, time] : {std::pair {AccessTime, &m_accessTime}, std::pair {CreateTime, &m_createTime},
                                  std::pair {ModifyTime, &m_modifyTime}, std::pair {ChangeTime, &m_changeTime}})
        {
            if ((m_flags & flag) == 0)
                continue;
            ULONGLONG seconds;
            if (!packet.Get_uint64(seconds) || ((m_flags & Subseconds) && !packet.Get_uint32(time->Nanoseconds)))
                return false;
            time->Seconds = static_cast<LONGLONG>(seconds);
            // A full 1000000000 would be another second, so 999999999 is the largest value
            // accepted.
            if (time->Nanoseconds >= 1000000000u)
                return false;
        }
    }
    if (m_flags & Acl)
    {
        // The ACL is a block of its own inside the packet. The deleter releases the temporary
        // packet on every return path below.
        std::unique_ptr<SSHPacket, void (*)(SSHPacket*)> acl(packet.Get_temporary_packet(),
                                                             [](SSHPacket* p) { p->Release(); });
        if (!acl)
            return false;
        PacketExceptionController aclController(acl.get());
        DWORD count;
        // Version 6 puts a word of ACL flags ahead of the entry count.
        if ((m_version >= 6 && !acl->Get_uint32(m_aclFlags)) || !acl->Get_uint32(count))
            return false;
        // Each entry takes at least 16 bytes, so the count is checked before it is used.
        if (count > acl->GetRemaining() / 16)
            return false;
        // Type, flag, mask and the length prefix of the name make up the 16 bytes, so 40 bytes
        // left over allow a count of at most 2.
        for (DWORD i = 0; i < count; ++i)
        {
            SftpAce ace;
            if (!acl->Get_uint32(ace.type) || !acl->Get_uint32(ace.flag) || !acl->Get_uint32(ace.mask) ||
                !acl->Get_UTF8(ace.who))
                return false;
            m_acl.push_back(std::move(ace));
        }
        // The count and the length of the ACL block must agree; bytes left after the last entry
        // refuse the whole attribute block.
        if (acl->GetRemaining() != 0)
            return false;
    }
    if (m_flags & AttribBits)
    {
        if (!packet.Get_uint32(m_attribBits))
            return false;
        // Before version 6 every bit the client sends counts.
        m_attribBitsValid = 0xFFFFFFFF;
        // Version 6 sends a second word that says which of the bits are meaningful, and it
        // replaces the default above.
        if (m_version >= 6 && !packet.Get_uint32(m_attribBitsValid))
            return false;
    }
    if ((m_flags & TextHint) && !packet.Get_byte(m_textHint))
        return false;
    if ((m_flags & MimeType) && !packet.Get_string(m_mimeType))
        return false;
    if ((m_flags & LinkCount) && !packet.Get_uint32(m_linkCount))
        return false;
    if ((m_flags & UntranslatedName) && !packet.Get_string(m_untranslatedName))
        return false;
    if (m_flags & Extended)
    {
        DWORD count;
        // An extension is two strings with a 4-byte length each, so it takes at least 8 bytes. A
        // count of 3 with 20 bytes left is refused before the loop starts.
        if (!packet.Get_uint32(count) || count > packet.GetRemaining() / 8)
            return false;
        for (DWORD i = 0; i < count; ++i)
        {
            std::string name;
            std::string data;
            if (!packet.Get_string(name) || !packet.Get_string(data))
                return false;
            m_extensions.emplace_back(std::move(name), std::move(data));
        }
    }
    // Bytes after the block stay in the packet for the caller and are no error.
    return true;
}

void SftpAttrib::PutPacket(IPacket* out, DWORD flagsMask, DWORD attribBitsMask) const
{
    using namespace SftpFlag;
    // Sends only what the object holds, the caller asked for and the version defines. The flags
    // word and the field tests below use this same value, so the block matches its own flags;
    // testing m_flags instead would break that.
    DWORD flags = m_flags & flagsMask & KnownFlags(m_version);
    DWORD permissions = m_permissions;
    // Version 3 has no type byte, so a known type travels in the permission field, even if the
    // permissions are not held or were masked out. A symlink then goes out as 0120000, and one
    // with permissions 0777 as 0120777.
    if (m_version == 3 && ModeTypeBits(m_type) != 0)
    {
        if ((flags & Permissions) == 0)
            permissions = 0;
        flags |= Permissions;
        permissions = (permissions & ~FILE_STAT_MODE_TYPE_MASK) | ModeTypeBits(m_type);
    }
    out->PutUInt32(flags);
    if (m_version >= 4)
        out->PutByte(m_type);
    if (flags & Size)
        out->PutUInt64(m_size);
    if (flags & AllocationSize)
        out->PutUInt64(m_allocationSize);
    if (flags & UidGid && m_version == 3)
    {
        out->PutUInt32(m_owner.GetId());
        out->PutUInt32(m_group.GetId());
    }
    if (flags & OwnerGroup && m_version >= 4)
    {
        // Versions 4 and up carry text, so an owner without a name goes out as the best text
        // SmartGet finds, down to a bare number.
        PutString(out, Utf16ToUtf8(m_owner.SmartGet()));
        PutString(out, Utf16ToUtf8(m_group.SmartGet()));
    }
    if (flags & Permissions)
        out->PutUInt32(permissions);
    if (m_version == 3)
    {
        if (flags & AcModTime)
        {
            // Version 3 carries whole seconds in 32 bits, so the nanoseconds are not sent.
            out->PutUInt32(static_cast<DWORD>(m_accessTime.Seconds));
            out->PutUInt32(static_cast<DWORD>(m_modifyTime.Seconds));
        }
    }
    else
    {
        // Taken from the filtered flags, so masking out Subseconds also leaves out the
        // nanoseconds.
        const bool subseconds = (flags & Subseconds) != 0;
        if (flags & AccessTime)
            PutTime(out, m_accessTime, subseconds);
        if (flags & CreateTime)
            PutTime(out, m_createTime, subseconds);
        if (flags & ModifyTime)
            PutTime(out, m_modifyTime, subseconds);
        if (flags & ChangeTime)
            PutTime(out, m_changeTime, subseconds);
    }
    if (flags & Acl)
    {
        // Built in a separate buffer because the length goes out ahead of the ACL and is known
        // only once the entries are written.
        SSHBuffer acl;
        if (m_version >= 6)
            acl.AppendUint32(m_aclFlags);
        acl.AppendUint32(static_cast<DWORD>(m_acl.size()));
        for (const SftpAce& ace : m_acl)
        {
            acl.AppendUint32(ace.type);
            acl.AppendUint32(ace.flag);
            acl.AppendUint32(ace.mask);
            acl.AppendString(Utf16ToUtf8(ace.who));
        }
        out->PutBytes(acl.GetDataPointer(), static_cast<DWORD>(acl.GetDataLength()), PacketLength32);
    }
    if (flags & AttribBits)
    {
        // The mask applies to both words, so a bit the caller hides is neither sent as set nor
        // claimed as valid.
        out->PutUInt32(m_attribBits & attribBitsMask);
        if (m_version >= 6)
            out->PutUInt32(m_attribBitsValid & attribBitsMask);
    }
    if (flags & TextHint)
        out->PutByte(m_textHint);
    if (flags & MimeType)
        PutString(out, m_mimeType);
    if (flags & LinkCount)
        out->PutUInt32(m_linkCount);
    if (flags & UntranslatedName)
        PutString(out, m_untranslatedName);
    if (flags & Extended)
    {
        out->PutUInt32(static_cast<DWORD>(m_extensions.size()));
        for (const auto& [name, data] : m_extensions)
        {
            PutString(out, name);
            PutString(out, data);
        }
    }
}

// Adds to the flags already set and does not reset the object. The type and the four times are
// copied whatever the mask says; for the times, the flags alone tell whether they count.
bool SftpAttrib::GetStat(HANDLE file, DWORD mask, bool)
{
    using namespace SftpFlag;
    FILE_STAT_INFORMATION info;
    if (!GetFileStatByHandle(file, &info))
        return false;
    const DWORD known = KnownFlags(m_version) & mask;
    m_type = static_cast<BYTE>(info.Type);
    if (known & Size)
        SetSize(info.Size);
    if (known & AllocationSize)
    {
        m_allocationSize = info.AllocationSize;
        m_flags |= AllocationSize;
    }
    if (known & (UidGid | OwnerGroup))
    {
        // Set clears any stored name, so SmartGet goes to the SID first and falls back on the id.
        m_owner.Set(info.OwnerSid);
        m_owner.SetId(info.Uid);
        m_group.Set(info.GroupSid);
        m_group.SetId(info.Gid);
        m_flags |= known & (UidGid | OwnerGroup);
    }
    if (known & Permissions)
        SetPermissions(info.Mode);
    m_accessTime = info.AccessTime;
    m_modifyTime = info.ModifyTime;
    m_changeTime = info.ChangeTime;
    m_createTime = info.BirthTime;
    // The protocol gives AcModTime of version 3 the same bit as AccessTime, so this mask picks it
    // up as well.
    DWORD times = known & (AccessTime | CreateTime | ModifyTime | ChangeTime);
    // Without a birth time the CreateTime flag is left out, so the client is not sent a creation
    // time that does not exist.
    if (!info.HasBirthTime)
        times &= m_version == 3 ? ~0u : ~CreateTime;
    // Subseconds changes how times are encoded, so it is set only along with a time, and not in
    // version 3, which lacks it.
    if (times != 0)
        m_flags |= times | (m_version >= 4 ? Subseconds : 0);
    if (known & Acl)
    {
        // Derives three allow entries from the mode. For 0640 the owner gets 0x1E019F (read, write
        // and the owner's extra rights), the group 0x120089 (read), and everyone else 0x120080,
        // the rights that are granted regardless of mode.
        m_acl.clear();
        m_acl.push_back({0, 0, AceMaskOf(info.Mode >> 6) | kAceOwnerExtra, u"OWNER@"});
        m_acl.push_back({0, 0, AceMaskOf(info.Mode >> 3), u"GROUP@"});
        m_acl.push_back({0, 0, AceMaskOf(info.Mode), u"EVERYONE@"});
        m_flags |= Acl;
    }
    if (known & AttribBits)
    {
        DWORD bits = 0;
        if (info.FileAttributes & FILE_ATTRIBUTE_READONLY)
            bits |= SftpAttribBit::ReadOnly;
        if (info.FileAttributes & FILE_ATTRIBUTE_HIDDEN)
            bits |= SftpAttribBit::Hidden;
        // System and Archive are not set here but count as known, so a client sees them as clear
        // and not as unsupported.
        m_attribBits = bits;
        // Names are case-sensitive (0x8 stays clear, and is known to be).
        m_attribBitsValid = SftpAttribBit::ReadOnly | SftpAttribBit::System | SftpAttribBit::Hidden | 0x8 |
                            SftpAttribBit::Archive;
        m_flags |= AttribBits;
    }
    if (known & LinkCount)
    {
        m_linkCount = info.LinkCount;
        m_flags |= LinkCount;
    }
    return true;
}

// Applies the held fields one after another and stops at the first failure. Nothing is rolled
// back, so steps already done stay in effect.
bool SftpAttrib::SetStat(HANDLE file, const WCHAR*) const
{
    using namespace SftpFlag;
    // Refused ahead of the other steps, so a request with an ACL leaves the file untouched.
    if (IsAclValid())
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    if (m_version == 3 && (m_flags & UidGid) && !SetFileOwnerIdsByHandle(file, m_owner.GetId(), m_group.GetId()))
        return false;
    if (m_version >= 4 && (m_flags & OwnerGroup))
    {
        // A SID is used as it is; otherwise the text from SmartGet is looked up as an account
        // name. Both are copied into vectors so that the two sources end up in the same form.
        std::vector<BYTE> owner = m_owner.HasSid() ? std::vector<BYTE>(static_cast<BYTE*>(m_owner.GetSid()),
                                                                       static_cast<BYTE*>(m_owner.GetSid()) +
                                                                           GetLengthSid(m_owner.GetSid()))
                                                   : SidOfName(m_owner.SmartGet());
        std::vector<BYTE> group = m_group.HasSid() ? std::vector<BYTE>(static_cast<BYTE*>(m_group.GetSid()),
                                                                       static_cast<BYTE*>(m_group.GetSid()) +
                                                                           GetLengthSid(m_group.GetSid()))
                                                   : SidOfName(m_group.SmartGet());
        // Owner and group must both resolve before either is changed.
        if (owner.empty() || group.empty())
        {
            SetLastError(ERROR_NONE_MAPPED);
            return false;
        }
        if (!SetFileOwnerByHandle(file, owner.data(), group.data()))
            return false;
    }
    // Comes after the owner change, which on POSIX systems can clear the set-uid and set-gid bits.
    if ((m_flags & Permissions) && !SetFileModeByHandle(file, m_permissions))
        return false;
    if (m_flags & Size)
    {
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(m_size);
        // SetEndOfFile cuts or extends the file at the current position, so the pointer has to
        // move first. It stays at the new end afterwards.
        if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
            return false;
    }
    // Of the attribute bits only ReadOnly is applied, and only if the client marked it valid. The
    // mode is read again so that permissions set just above are the starting point. Setting the
    // bit turns 0644 into 0444; clearing it turns 0444 into 0644, giving write access back to the
    // owner alone.
    if (IsAttribBitsValid() && (m_attribBitsValid & SftpAttribBit::ReadOnly))
    {
        FILE_STAT_INFORMATION info;
        if (!GetFileStatByHandle(file, &info))
            return false;
        DWORD mode = info.Mode & 07777;
        if (m_attribBits & SftpAttribBit::ReadOnly)
            mode &= ~0222u;
        else if ((mode & 0200) == 0)
            mode |= 0200;
        if (mode != (info.Mode & 07777) && !SetFileModeByHandle(file, mode))
            return false;
    }
    // Times last, since a size change moves the modify time.
    if (m_version == 3 ? (m_flags & AcModTime) != 0 : (m_flags & (AccessTime | ModifyTime)) != 0)
    {
        // Version 3 always has both times, so both are passed. Later versions pass null for the
        // one that was not sent.
        const bool pair = m_version == 3;
        if (!SetFileTimesByHandle(file, pair || (m_flags & AccessTime) ? &m_accessTime : nullptr,
                                  pair || (m_flags & ModifyTime) ? &m_modifyTime : nullptr))
            return false;
    }
    return true;
}

// Adds to the attributes the caller passes in and clears none of them.
DWORD SftpAttrib::GetFileAttributesW(DWORD attributes) const
{
    if (m_type == FILE_STAT_TYPE_DIRECTORY)
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (IsAttribBitsValid())
    {
        // A parsed block can hold bits outside its valid mask, so they are filtered here.
        const DWORD bits = m_attribBits & m_attribBitsValid;
        if (bits & SftpAttribBit::ReadOnly)
            attributes |= FILE_ATTRIBUTE_READONLY;
        if (bits & SftpAttribBit::Hidden)
            attributes |= FILE_ATTRIBUTE_HIDDEN;
        if (bits & SftpAttribBit::System)
            attributes |= FILE_ATTRIBUTE_SYSTEM;
        if (bits & SftpAttribBit::Archive)
            attributes |= FILE_ATTRIBUTE_ARCHIVE;
    }
    // FILE_ATTRIBUTE_NORMAL is only meaningful on its own, so it is returned just when nothing
    // else is set.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

SftpAttrib& SftpAttrib::operator=(const WIN32_FIND_DATAW& entry)
{
    using namespace SftpFlag;
    *this = SftpAttrib(m_version);
    const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A first guess from the directory attribute, replaced below if the entry has a mode.
    m_type = folder ? FILE_STAT_TYPE_DIRECTORY : FILE_STAT_TYPE_REGULAR;
    // A listed entry carries its own mode, owner and group, as a STAT of it does.
    if (entry.dwPosixMode != 0)
    {
        m_type = TypeOfMode(entry.dwPosixMode);
        SetPermissions(entry.dwPosixMode);
        // The cast only drops const for the PSID parameter; Set copies the bytes and does not
        // write to them.
        m_owner.Set(const_cast<BYTE*>(entry.OwnerSid));
        m_owner.SetId(entry.dwOwnerId);
        m_group.Set(const_cast<BYTE*>(entry.GroupSid));
        m_group.SetId(entry.dwGroupId);
        m_flags |= m_version == 3 ? UidGid : OwnerGroup;
        if (m_version >= 6)
        {
            m_linkCount = entry.nNumberOfLinks;
            m_flags |= LinkCount;
        }
    }
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 4294967296.
    SetSize((static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow);
    m_accessTime = FileTimeToStatTime(entry.ftLastAccessTime);
    m_modifyTime = FileTimeToStatTime(entry.ftLastWriteTime);
    m_createTime = FileTimeToStatTime(entry.ftCreationTime);
    m_flags |= m_version == 3 ? AcModTime : (AccessTime | CreateTime | ModifyTime | Subseconds);
    if (m_version >= 5)
    {
        DWORD bits = 0;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
            bits |= SftpAttribBit::ReadOnly;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)
            bits |= SftpAttribBit::Hidden;
        m_attribBits = bits;
        // Claims fewer bits than GetStat does, so System and Archive stay unknown for listed
        // entries.
        m_attribBitsValid = SftpAttribBit::ReadOnly | SftpAttribBit::Hidden;
        m_flags |= AttribBits;
    }
    return *this;
}

// Leaves a self-relative descriptor in m_descriptor. True with an empty descriptor means there was
// no owner, group or ACL to express, so callers must tell that case from a built one.
bool SftpAttrib::SetupSecurityDescriptor(TranslationHelper& helper)
{
    m_descriptor.clear();
    if (m_version < 4 || (m_flags & (SftpFlag::OwnerGroup | SftpFlag::Acl)) == 0)
        return true;
    std::vector<BYTE> owner;
    std::vector<BYTE> group;
    bool translated = true;
    // Records a failed name and carries on, so that the helper has collected every unresolved name
    // by the time the method gives up.
    auto translate = [&](const std::u16string& name) {
        std::vector<BYTE> sid = SidOfName(name);
        if (sid.empty())
        {
            helper.AddUntranslated(name);
            translated = false;
        }
        return sid;
    };
    if (m_flags & SftpFlag::OwnerGroup)
    {
        owner = translate(m_owner.SmartGet());
        group = translate(m_group.SmartGet());
    }
    std::vector<std::vector<BYTE>> aceSids;
    if (m_flags & SftpFlag::Acl)
    {
        // Every branch must push exactly one SID, even an empty one, because the loop that builds
        // the ACL pairs aceSids[i] with m_acl[i].
        for (const SftpAce& ace : m_acl)
        {
            // The special names mean the owner and group given in the request, or else those of
            // the caller. If no SID is found for one of the three, the entry is skipped later and
            // not reported as untranslated.
            if (ace.who == u"OWNER@")
                aceSids.push_back(owner.empty() ? CallerSid(false) : owner);
            else if (ace.who == u"GROUP@")
                aceSids.push_back(group.empty() ? CallerSid(true) : group);
            else if (ace.who == u"EVERYONE@")
                aceSids.push_back(SidOfName(u"Everyone"));
            else
                aceSids.push_back(translate(ace.who));
        }
    }
    if (!translated)
    {
        SetLastError(ERROR_NONE_MAPPED);
        return false;
    }
    SECURITY_DESCRIPTOR absolute;
    InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
    // The absolute descriptor stores pointers and not copies, so owner, group and aclBytes must
    // live until MakeSelfRelativeSD has run. That is why aclBytes is declared outside the block
    // that fills it.
    if (!owner.empty())
        SetSecurityDescriptorOwner(&absolute, owner.data(), FALSE);
    if (!group.empty())
        SetSecurityDescriptorGroup(&absolute, group.data(), FALSE);
    std::vector<BYTE> aclBytes;
    if (m_flags & SftpFlag::Acl)
    {
        DWORD length = sizeof(ACL);
        // The ACE structure already includes the first DWORD of the SID, so that is subtracted. A
        // 12-byte SID takes 12 - 4 + 12 = 20 bytes. Entries skipped later are counted too, which
        // only leaves spare room.
        for (const std::vector<BYTE>& sid : aceSids)
            length += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size());
        aclBytes.resize(length);
        PACL acl = reinterpret_cast<PACL>(aclBytes.data());
        InitializeAcl(acl, length, ACL_REVISION);
        for (std::size_t i = 0; i < m_acl.size(); ++i)
        {
            const SftpAce& ace = m_acl[i];
            // Audit and alarm entries belong in a SACL, which a new file does not take from the client.
            if (aceSids[i].empty() || ace.type > 1)
                continue;
            // The low four bits are the inheritance flags, which have the same values in SFTP and
            // Windows; the rest are dropped, so 0x53 becomes 0x03.
            const DWORD flags = ace.flag & 0x0F;
            // Type 0 allows and type 1 denies. Entries are appended in the client's order, which
            // matters because Windows evaluates them in sequence.
            const BOOL added = ace.type == 0 ? AddAccessAllowedAceEx(acl, ACL_REVISION, flags, ace.mask, aceSids[i].data())
                                             : AddAccessDeniedAceEx(acl, ACL_REVISION, flags, ace.mask, aceSids[i].data());
            if (!added)
                return false;
        }
        // If no entry was added, the DACL is present but empty and grants nothing, whereas a
        // missing DACL would grant everyone full access.
        SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE);
    }
    DWORD length = 0;
    // This first call is expected to fail; it only reports the size the buffer needs.
    MakeSelfRelativeSD(&absolute, nullptr, &length);
    m_descriptor.resize(length);
    if (!MakeSelfRelativeSD(&absolute, m_descriptor.data(), &length))
    {
        // Cleared so that a failed build cannot be mistaken for a usable descriptor.
        m_descriptor.clear();
        return false;
    }
    return true;
}
}
