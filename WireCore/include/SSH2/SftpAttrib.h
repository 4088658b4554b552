#pragma once
// File attributes of the file-transfer protocol, versions 3 to 6, in the encoding each version publishes. The
// valid-attribute flags keep the record's own version numbering (in version 3, 0x2 is the numeric owner and
// group and 0x8 the access and modify time pair; from version 4, 0x80 is owner and group by name and 0x8, 0x10,
// 0x20 the access, create and modify times).

#include "IO/IPacket.h"
#include "Win32/File.h"
#include "Win32/FileStat.h"
#include "Win32/Security.h"
#include "Win32/Types.h"

#include <string>
#include <utility>
#include <vector>

namespace SSH2
{
class SSHPacket;

namespace SftpFlag
{
constexpr DWORD Size = 0x00000001;
constexpr DWORD UidGid = 0x00000002;        // version 3
constexpr DWORD Permissions = 0x00000004;
constexpr DWORD AcModTime = 0x00000008;     // version 3: access and modify time, 32-bit seconds
constexpr DWORD AccessTime = 0x00000008;    // version 4 on
constexpr DWORD CreateTime = 0x00000010;
constexpr DWORD ModifyTime = 0x00000020;
constexpr DWORD Acl = 0x00000040;
constexpr DWORD OwnerGroup = 0x00000080;
constexpr DWORD Subseconds = 0x00000100;
constexpr DWORD AttribBits = 0x00000200;    // version 5 on
constexpr DWORD AllocationSize = 0x00000400; // version 6
constexpr DWORD TextHint = 0x00000800;
constexpr DWORD MimeType = 0x00001000;
constexpr DWORD LinkCount = 0x00002000;
constexpr DWORD UntranslatedName = 0x00004000;
constexpr DWORD ChangeTime = 0x00008000;
constexpr DWORD Extended = 0x80000000;
}

// The attribute bits of versions 5 and 6.
namespace SftpAttribBit
{
constexpr DWORD ReadOnly = 0x001;
constexpr DWORD System = 0x002;
constexpr DWORD Hidden = 0x004;
constexpr DWORD Archive = 0x010;
}

// An owner or a group: a SID, a name as the client gave it, and the numeric id version 3 carries.
class SftpSecurityIdentifier
{
public:
    void Set(PSID sid);
    void SetName(std::u16string name);
    void SetId(DWORD id) { m_id = id; }

    bool HasSid() const { return !m_sid.empty(); }
    bool HasName() const { return !m_name.empty(); }
    PSID GetSid() const { return m_sid.empty() ? nullptr : const_cast<BYTE*>(m_sid.data()); }
    DWORD GetId() const { return m_id; }
    // The name to show: the one given, else the account the SID names, else the SID in its text form, else the
    // numeric id.
    std::u16string SmartGet() const;
    void Clear();

private:
    std::vector<BYTE> m_sid;
    std::u16string m_name;
    DWORD m_id = 0;
};

// Collects, in order, the owner, group and ACL names that SetupSecurityDescriptor could not turn into SIDs.
class TranslationHelper
{
public:
    void AddUntranslated(const std::u16string& name) { m_untranslated.push_back(name); }
    const std::vector<std::u16string>& GetUntranslated() const { return m_untranslated; }

private:
    std::vector<std::u16string> m_untranslated;
};

// One access-control entry of versions 4 to 6; the type, flag and mask values are those of Windows ACEs.
struct SftpAce
{
    DWORD type = 0;  // 0 allow, 1 deny, 2 audit, 3 alarm
    DWORD flag = 0;
    DWORD mask = 0;
    std::u16string who;
};

class SftpAttrib
{
public:
    explicit SftpAttrib(DWORD version);

    DWORD GetVersion() const { return m_version; }

    // One attribute block from the request's read position; false when it is missing or malformed. Lengths and
    // counts are checked against the bytes that are there.
    bool GetPacket(SSHPacket* packet);
    // Every valid field in the version's encoding. flagsMask narrows the fields written, attribBitsMask the
    // attribute bits. Version 3 has no file type: whenever the type is known the permission field is sent and
    // carries it.
    void PutPacket(IPacket* out, DWORD flagsMask, DWORD attribBitsMask) const;

    // Fills the fields the mask asks for from an open file. The ACL (versions 4 on, mask 0x40) is made from the
    // owner, group and permission bits. Failure leaves the thread's error.
    bool GetStat(HANDLE file, DWORD mask, bool includeSecurity);
    // Applies size, times, permissions, attribute bits and owner and group as the flags say. An ACL cannot be
    // set on this platform: ERROR_NOT_SUPPORTED. Failure leaves the thread's error.
    bool SetStat(HANDLE file, const WCHAR* path) const;

    // Windows attributes: directory for type 2, read-only, hidden, system and archive from the attribute bits,
    // on top of the ones given; FILE_ATTRIBUTE_NORMAL when none is set.
    DWORD GetFileAttributesW(DWORD attributes) const;
    // A directory entry as its attributes: type, size, the three times, and the attribute bits.
    SftpAttrib& operator=(const WIN32_FIND_DATAW& entry);

    // Owner, group and ACL as a self-relative security descriptor for a new file or folder. Names that name no
    // account are listed on the helper, and the call fails with ERROR_NONE_MAPPED. Without owner, group or ACL
    // the descriptor stays empty.
    bool SetupSecurityDescriptor(TranslationHelper& helper);
    bool HasSecurityDescriptor() const { return !m_descriptor.empty(); }
    PSECURITY_DESCRIPTOR GetSecurityDescriptor() const
    {
        return m_descriptor.empty() ? nullptr : const_cast<BYTE*>(m_descriptor.data());
    }

    DWORD GetFlags() const { return m_flags; }
    void SetFlags(DWORD flags) { m_flags = flags; }
    void ClearFlags(DWORD flags) { m_flags &= ~flags; }
    bool IsSizeValid() const { return (m_flags & SftpFlag::Size) != 0; }
    bool IsPermValid() const { return (m_flags & SftpFlag::Permissions) != 0; }
    bool IsOwnerGroupValid() const;
    bool IsAttribBitsValid() const { return m_version >= 5 && (m_flags & SftpFlag::AttribBits) != 0; }
    bool IsLinkCountValid() const { return m_version >= 6 && (m_flags & SftpFlag::LinkCount) != 0; }
    bool IsAclValid() const { return m_version >= 4 && (m_flags & SftpFlag::Acl) != 0; }

    BYTE GetType() const { return m_type; }
    void SetType(BYTE type) { m_type = type; }
    ULONGLONG GetSize() const { return m_size; }
    void SetSize(ULONGLONG size);
    DWORD GetPermissions() const { return m_permissions; }
    void SetPermissions(DWORD permissions);
    const SftpSecurityIdentifier& GetOwner() const { return m_owner; }
    const SftpSecurityIdentifier& GetGroup() const { return m_group; }
    DWORD GetAttribBits() const { return m_attribBits; }
    // The bits, and which of them the record speaks for (version 6 sends that mask too).
    void SetAttribBits(DWORD bits, DWORD valid);
    DWORD GetLinkCount() const { return m_linkCount; }
    const std::vector<SftpAce>& GetAcl() const { return m_acl; }

    ULONGLONG GetAccessTime() const { return static_cast<ULONGLONG>(m_accessTime.Seconds); }
    ULONGLONG GetModifyTime() const { return static_cast<ULONGLONG>(m_modifyTime.Seconds); }
    const FILE_STAT_TIME& GetAccessTimeExact() const { return m_accessTime; }
    const FILE_STAT_TIME& GetModifyTimeExact() const { return m_modifyTime; }
    const FILE_STAT_TIME& GetCreateTimeExact() const { return m_createTime; }
    // Whole seconds; the times become valid (in version 3 the pair).
    void SetAccessTime(ULONGLONG seconds);
    void SetModifyTime(ULONGLONG seconds);

    bool HasExtensionData() const { return !m_extensions.empty(); }
    const std::vector<std::pair<std::string, std::string>>& GetExtensions() const { return m_extensions; }
    void AddExtension(std::string name, std::string data);

    // Set by an OPEN that wants the opened file's times back, and the byte that says how the file was opened.
    bool WantsOpenTimes() const { return m_wantsOpenTimes; }
    void SetWantsOpenTimes(bool wants) { m_wantsOpenTimes = wants; }
    BYTE GetOpenResult() const { return m_openResult; }
    void SetOpenResult(BYTE result) { m_openResult = result; }

private:
    bool ReadBlock(SSHPacket& packet);
    void SetTimeFlag(DWORD v4Flag);

    DWORD m_version;
    DWORD m_flags = 0;
    BYTE m_type = FILE_STAT_TYPE_UNKNOWN;
    ULONGLONG m_size = 0;
    ULONGLONG m_allocationSize = 0;
    DWORD m_permissions = 0;
    SftpSecurityIdentifier m_owner;
    SftpSecurityIdentifier m_group;
    FILE_STAT_TIME m_accessTime {};
    FILE_STAT_TIME m_createTime {};
    FILE_STAT_TIME m_modifyTime {};
    FILE_STAT_TIME m_changeTime {};
    DWORD m_aclFlags = 0;
    std::vector<SftpAce> m_acl;
    DWORD m_attribBits = 0;
    DWORD m_attribBitsValid = 0;
    BYTE m_textHint = 0;
    std::string m_mimeType;
    DWORD m_linkCount = 0;
    std::string m_untranslatedName;
    std::vector<std::pair<std::string, std::string>> m_extensions;
    std::vector<BYTE> m_descriptor;
    bool m_wantsOpenTimes = false;
    BYTE m_openResult = 0;
};
}
