// STAT, LSTAT, FSTAT, SETSTAT and FSETSTAT, and the log lines of owner, group and permission changes.

#include "SftpHost.h"

#include "SftpHostMessages.h"
#include "SftpModule.h"

#include "Config/CorvaneConfig.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Vfs/VirtualFileSystem.h"
#include "Win32/Errors.h"

namespace
{
// What a request of version 3 (no flags field) asks: size, owner and group ids, permissions and the times, all
// that version's record holds.
constexpr DWORD kDefaultStatFlags = 0x39 | SSH2::SftpFlag::UidGid | SSH2::SftpFlag::Permissions;
// What SETSTAT and FSETSTAT can set, and the attribute bits SETSTAT accepts.
constexpr DWORD kSettableFlags = 0x800003F9;
// The exact complement of kSettableFlags (0x800003F9 + 0x7FFFFC06 = 0xFFFFFFFF), so the two have
// to be changed together.
constexpr DWORD kUnsettableFlags = 0x7FFFFC06;
constexpr DWORD kSettableAttributeBits = 0x17;

// Read from the configuration on each call, with nothing cached here. When true, fields that
// cannot be set no longer cause a refusal by themselves.
bool SuppressNotSupported()
{
    CorvaneConfigRef config(SftpServer()->GetConfiguration());
    return config->m_suppressNotSupportedErrors.GetValue();
}
}

// Returns false without a reply when even the request id is missing, as there is nothing to
// address an answer to. Faults found after that are answered under the id.
bool SftpHost::StatPath(SSH2::SSHPacket* packet, bool noFollow)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString path;
    DWORD flags = kDefaultStatFlags;
    // The path precedes the flags in the packet, so it is read first. Below version 4 no flags are
    // read and the default stands.
    if (!packet->Get_string(path) || (m_protocolVersion >= 4 && !packet->Get_uint32(flags)))
        return SendBadMessage(requestId);
    SSH2::SftpAttrib attributes(m_featureVersion);
    const bool found = noFollow ? m_fileSystem->GetLinkPathAttributes(path, attributes, flags)
                                : m_fileSystem->GetPathAttributes(path, attributes, flags);
    if (found)
    {
        SendAttrs(requestId, attributes);
        return true;
    }
    VReportMessageParams& error = m_fileSystem->GetLastError();
    VReportMessageParams message = NewMessage(MSG_SFTP_STAT_FAILED);
    AddPath(message, path);
    message.AddString(UserName());
    message.AddString(error.GetText());
    Log(message);
    SendErrorStatus(requestId, error);
    return true;
}

bool SftpHost::ProcessStat(SSH2::SSHPacket* packet)
{
    return StatPath(packet, false);
}

bool SftpHost::ProcessLstat(SSH2::SSHPacket* packet)
{
    return StatPath(packet, true);
}

bool SftpHost::ProcessFstat(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    IFileHandle* handle = nullptr;
    // The request counts as handled and nothing more is sent from here; ReadFileHandle was given
    // the request id.
    if (!ReadFileHandle(requestId, packet, handle))
        return true;
    DWORD flags = kDefaultStatFlags;
    if (m_protocolVersion >= 4 && !packet->Get_uint32(flags))
        return SendBadMessage(requestId);
    SSH2::SftpAttrib attributes(m_featureVersion);
    if (handle->GetAttributes(attributes, flags))
    {
        SendAttrs(requestId, attributes);
        return true;
    }
    VReportMessageParams& error = handle->GetLastError();
    VReportMessageParams message = NewMessage(MSG_SFTP_STAT_FAILED);
    AddPath(message, handle->GetPath());
    message.AddString(UserName());
    message.AddString(error.GetText());
    Log(message);
    SendErrorStatus(requestId, error);
    return true;
}

bool SftpHost::ProcessSetstat(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString path;
    if (!packet->Get_string(path))
        return SendBadMessage(requestId);
    SSH2::SftpAttrib attributes(m_featureVersion);
    VReportMessageParams error;
    // Captures by reference, so error must be filled before the call. It returns true so that a
    // failing path can log and end the request in one statement.
    auto logFailure = [&] {
        VReportMessageParams message = NewMessage(MSG_SFTP_SETSTAT_FAILED);
        AddPath(message, path);
        message.AddString(error.GetText());
        Log(message);
        return true;
    };
    if (!ReadAttributes(packet, attributes, requestId, error))
        return logFailure();
    // Any bit outside the masks counts: flags 0x401 leave 0x400 after masking, so the request is
    // not supported even though its lowest bit is settable.
    const bool supported = (attributes.GetFlags() & ~kSettableFlags) == 0 &&
                           (attributes.GetAttribBits() & ~kSettableAttributeBits) == 0;
    // Above version 4 the refusal does not depend on the configuration. Up to version 4 it can be
    // suppressed, and the attributes then go on to the file system unchanged, unsupported fields
    // included. The refusal itself is not logged.
    if (!supported && (m_protocolVersion > 4 || !SuppressNotSupported()))
    {
        SendErrorStatus(requestId, ERROR_NOT_SUPPORTED);
        return true;
    }
    if (!m_fileSystem->SetPathAttributes(path, attributes))
    {
        error = m_fileSystem->GetLastError();
        SendErrorStatus(requestId, error);
        return logFailure();
    }
    // Reached only after the file system accepted the change, so the log holds no attempted
    // changes as done.
    LogAttributeChanges(attributes, path);
    SendStatus(requestId, 0, kNoMessage);
    return true;
}

bool SftpHost::ProcessFsetstat(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    IFileHandle* handle = nullptr;
    if (!ReadFileHandle(requestId, packet, handle))
        return true;
    SSH2::SftpAttrib attributes(m_featureVersion);
    VReportMessageParams error;
    auto logFailure = [&] {
        VReportMessageParams message = NewMessage(MSG_SFTP_SETSTAT_FAILED);
        AddPath(message, handle->GetPath());
        message.AddString(error.GetText());
        Log(message);
        return true;
    };
    if (!ReadAttributes(packet, attributes, requestId, error))
        return logFailure();
    // Both ways to fail end up in error, and a message id of 0 afterwards stands for success. The
    // configuration is asked only when an unsettable flag is present, and SetAttributes runs only
    // if the request was not refused.
    if ((attributes.GetFlags() & kUnsettableFlags) != 0 && !SuppressNotSupported())
        error = VReportMessageParams(kMsgOperationNotSupported, SftpModule());
    else if (!handle->SetAttributes(attributes))
        error = handle->GetLastError();
    if (error.GetMessageId() != 0)
    {
        logFailure();
        SendErrorStatus(requestId, error);
        return true;
    }
    LogAttributeChanges(attributes, handle->GetPath());
    SendStatus(requestId, 0, kNoMessage);
    return true;
}

// Writes up to three lines, one each for owner, group and permissions. The values are those of the
// request, not read back from the file, so it must be called only after the change succeeded.
void SftpHost::LogAttributeChanges(const SSH2::SftpAttrib& attributes, const VString& path)
{
    auto logChange = [&](DWORD messageId, const VUnicodeString& value) {
        VReportMessageParams message = NewMessage(messageId);
        message.AddString(UserName());
        AddPath(message, path);
        message.AddString(value);
        Log(message);
    };
    if (attributes.IsOwnerGroupValid())
    {
        // Owner and group are valid together but either may be empty; an empty one gets no line.
        const std::u16string owner = attributes.GetOwner().SmartGet();
        if (!owner.empty())
            logChange(MSG_SFTP_CHANGED_OWNER, VUnicodeString(owner.c_str()));
        const std::u16string group = attributes.GetGroup().SmartGet();
        if (!group.empty())
            logChange(MSG_SFTP_CHANGED_GROUP, VUnicodeString(group.c_str()));
    }
    if (attributes.IsPermValid())
    {
        VUnicodeString permissions;
        // Octal with at least three digits: mode 0644 gives 644, 7 gives 007, and 04755 keeps its
        // fourth digit as 4755.
        permissions.Format(u"%1!03o!", attributes.GetPermissions());
        logChange(MSG_SFTP_CHANGED_PERMISSIONS, permissions);
    }
}
