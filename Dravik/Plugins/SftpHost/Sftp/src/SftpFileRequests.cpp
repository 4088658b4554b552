// OPEN, CLOSE, READ and WRITE, and the attribute reader every request with attributes shares.

#include "SftpHost.h"

#include "SftpHostMessages.h"
#include "SftpModule.h"

#include "Config/CorvaneConfig.h"
#include "IO/IBuffer.h"
#include "Server/IDravik.h"
#include "Vfs/SftpHandle.h"
#include "Vfs/VirtualFileSystem.h"
#include "Win32/Errors.h"

namespace
{
// Version 3 and 4 open flags.
constexpr DWORD kFxfRead = 0x01;
// Also one of the two bits that make MapOpenFlags shut out other readers when sharing is turned
// off.
constexpr DWORD kFxfWrite = 0x02;
constexpr DWORD kFxfAppend = 0x04;
// Covers three separate bits, create 0x08, truncate 0x10 and exclusive 0x20, because only their
// combination decides the disposition.
constexpr DWORD kFxfCreateTruncateExclusive = 0x38;
constexpr DWORD kFxfText = 0x40;
// Access rights of the version 3 and 4 open.
constexpr DWORD kGenericRead = 0x80000000;
constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kFileReadRights = 0x00120089;
constexpr DWORD kFileWriteRights = 0x00120116;
constexpr DWORD kWriteData = 0x2;
constexpr DWORD kAppendData = 0x4;
// Attributes an OPEN of version 5 or 6 may carry, attribute bits it may set, and its flags beyond the disposition.
constexpr DWORD kUnsupportedAttributeFlags = 0x7FFFFC06;
constexpr DWORD kSupportedAttributeBits = 0x17;
constexpr DWORD kUnsupportedOpenFlags = 0xFFFFF600;
// READ's largest answer. A client that asks faster than it reads is held back by the packet channel, which takes
// no more requests while answers wait: every READ is answered.
constexpr DWORD kMaxRead = 0x20000;
}

// Returns false only after the client has been answered, so a caller must not send a second
// status; it just logs the error, which both failing paths set.
bool SftpHost::ReadAttributes(SSH2::SSHPacket* packet, SSH2::SftpAttrib& attributes, DWORD requestId,
                              VReportMessageParams& error)
{
    if (!attributes.GetPacket(packet))
    {
        error = VReportMessageParams(MSG_SFTP_INVALID_ATTRIBUTES, SftpModule());
        SendErrorStatus(requestId, error);
        return false;
    }
    SSH2::TranslationHelper helper;
    if (!attributes.SetupSecurityDescriptor(helper))
    {
        constexpr DWORD kSecurityFlags = SSH2::SftpFlag::Acl | SSH2::SftpFlag::OwnerGroup;
        // Below version 5 an owner or ACL that cannot be set up is dropped if the request carries
        // something else: with size and owner, the size still goes through. When those were its
        // only attributes, or from version 5 on, the request fails.
        if (m_featureVersion < 5 && (attributes.GetFlags() & ~kSecurityFlags) != 0)
        {
            attributes.ClearFlags(kSecurityFlags);
        }
        else
        {
            error = VReportMessageParams(::GetLastError(), SftpModule());
            SendUnknownPrincipal(requestId, error, helper);
            return false;
        }
    }
    // Extended attributes run through the same handlers as extension requests, with id 0; a name
    // without a handler is passed over without an answer.
    for (const auto& [name, bytes] : attributes.GetExtensions())
    {
        auto* data = new SSH2::SSHPacket(bytes.size() + 1, true);
        data->AppendBytes(bytes.data(), bytes.size());
        data->Seal();
        {
            SSH2::PacketExceptionController controller(data);
            DispatchExtension(VString(name.c_str()), data, false, 0);
        }
        data->Release();
    }
    return true;
}

// Turns version 3 and 4 flags into the flags and access that later versions send directly. Write,
// create and truncate, 0x1A, become access 0x80120116 and the disposition SftpOpenCreateTruncate.
// On false nothing has been sent, unlike ReadAttributes, so the caller answers.
bool SftpHost::MapOpenFlags(DWORD& flags, DWORD& access, DWORD pflags, VReportMessageParams& error)
{
    access = (pflags & kFxfRead) != 0 ? kGenericRead | kFileReadRights : kGenericRead;
    if ((pflags & kFxfWrite) != 0)
        access |= kFileWriteRights;
    // Must follow the write rights, which contain both data bits: for write with append,
    // 0x00120116 becomes 0x00120114, leaving the right to append but not the one to overwrite.
    if ((pflags & kFxfAppend) != 0)
        access = (access & ~kWriteData) | kAppendData;
    // Exclusive without create (0x20, or 0x30 with truncate) matches no case and is refused as
    // illegal.
    switch (pflags & kFxfCreateTruncateExclusive)
    {
    case 0x00:
        flags = SftpOpenExisting;
        break;
    case 0x10:
        flags = SftpOpenTruncateExisting;
        access |= kGenericWrite;
        break;
    case 0x08:
        flags = SftpOpenOrCreate;
        break;
    case 0x18:
        flags = SftpOpenCreateTruncate;
        break;
    // A file that must be new has nothing to truncate, so the truncate bit makes no difference
    // here.
    case 0x28:
    case 0x38:
        flags = SftpOpenCreateNew;
        break;
    default:
        error = VReportMessageParams(MSG_SFTP_OPEN_MODE_ILLEGAL, SftpModule());
        return false;
    }
    CorvaneConfigRef config(SftpServer()->GetConfiguration());
    if (!config->m_enableSharingForSftpOpen.GetValue())
    {
        flags |= SftpOpenBlockWrite | SftpOpenBlockDelete;
        if ((pflags & (kFxfWrite | kFxfAppend)) != 0)
            flags |= SftpOpenBlockRead;
    }
    if ((pflags & kFxfText) != 0)
        flags |= SftpOpenTextMode;
    return true;
}

// Returns false only while the request id is unread: no answer can be addressed then, and
// HandlePacket closes the channel. Later failures are answered and return true, which keeps the
// channel open.
bool SftpHost::ProcessOpen(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString filename;
    DWORD access = 0;
    DWORD flags = 0;
    VReportMessageParams error;
    SSH2::SftpAttrib attributes(m_featureVersion);
    // Every failure after the fields were read is answered and then logged.
    auto failed = [&] {
        VReportMessageParams message = NewMessage(MSG_SFTP_OPEN_FAILED);
        AddPath(message, filename);
        message.AddString(error.GetText());
        Log(message);
        return true;
    };
    if (m_featureVersion < 5)
    {
        DWORD pflags = 0;
        if (!packet->Get_string(filename) || !packet->Get_uint32(pflags))
            return SendBadMessage(requestId);
        if (!ReadAttributes(packet, attributes, requestId, error))
            return failed();
        if (!MapOpenFlags(flags, access, pflags, error))
        {
            SendErrorStatus(requestId, error);
            return failed();
        }
    }
    else
    {
        if (!packet->Get_string(filename) || !packet->Get_uint32(access) || !packet->Get_uint32(flags))
            return SendBadMessage(requestId);
        // ReadAttributes reports GetLastError when the security descriptor cannot be set up; this
        // is the value it finds if nothing on the way sets another.
        SetLastError(MSG_SFTP_INVALID_ATTRIBUTES);
        if (!ReadAttributes(packet, attributes, requestId, error))
            return failed();
        // Bits the version does not define are an invalid parameter, while defined but unsupported
        // ones get status 8 below. Flag 0x200 therefore fails here in version 5, but passes the
        // mask in version 6 and is refused by the next check.
        const DWORD flagMask = m_featureVersion == 5 ? 0x1FF : 0xFFFF;
        if ((flags & SftpOpenDispositionMask) > SftpOpenTruncateExisting || (flags & ~flagMask) != 0)
        {
            error = VReportMessageParams(MSG_SFTP_INVALID_PARAMETER, SftpModule());
            SendErrorStatus(requestId, error);
            return failed();
        }
        if ((attributes.GetFlags() & kUnsupportedAttributeFlags) != 0 ||
            (attributes.IsAttribBitsValid() && (attributes.GetAttribBits() & ~kSupportedAttributeBits) != 0) ||
            (flags & kUnsupportedOpenFlags) != 0)
        {
            error = VReportMessageParams(ERROR_NOT_SUPPORTED, SftpModule());
            SendStatus(requestId, 8, &error);
            return failed();
        }
    }
    // The place is taken before the open, so a refused account opens nothing. A failed open gives
    // it back below; after a successful one it stays charged until the handle is closed.
    if (!TakeHandlePlaces(1))
    {
        error = VReportMessageParams(ERROR_TOO_MANY_OPEN_FILES, SftpModule());
        SendErrorStatus(requestId, error);
        return failed();
    }
    {
        CorvaneConfigRef config(SftpServer()->GetConfiguration());
        MaskTimeAttributes(attributes, config.Get());
    }
    if (SftpHandle* handle = m_fileSystem->OpenVirtualFile(filename, flags, access, attributes, false))
    {
        SendHandle(requestId, handle);
        return true;
    }
    GiveBackHandlePlaces(1);
    error = m_fileSystem->GetLastError();
    SendErrorStatus(requestId, error);
    return failed();
}

bool SftpHost::ProcessClose(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    DWORD index = 0;
    if (!ReadHandle(requestId, packet, index))
        return true;
    SftpHandle* handle = m_handles[index];
    {
        CorvaneConfigRef config(SftpServer()->GetConfiguration());
        handle->Close(m_clientSession, config.Get());
    }
    m_handles[index] = nullptr;
    // PlacesOf looks the index up in m_watchedHandles, so it must run before the erase; otherwise
    // a watched directory would give back one place instead of two.
    GiveBackHandlePlaces(PlacesOf(index));
    // The index is free for the next handle, which must not be counted as a watched directory.
    m_watchedHandles.erase(index);
    handle->Release();
    SendStatus(requestId, 0, MSG_SFTP_SUCCESS);
    return true;
}

bool SftpHost::ProcessRead(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    IFileHandle* handle = nullptr;
    if (!ReadFileHandle(requestId, packet, handle))
        return true;
    ULONGLONG offset = 0;
    DWORD length = 0;
    if (!packet->Get_uint64(offset) || !packet->Get_uint32(length))
        return SendBadMessage(requestId);
    // A longer request is shortened, not refused: asking for 262144 bytes yields at most 131072,
    // and the client asks again for the rest.
    if (length > kMaxRead)
        length = kMaxRead;
    IBuffer* data = nullptr;
    if (handle->Read(&data, length, offset, true))
    {
        VPacket* reply = NewReply(SftpPacketType::Data, requestId);
        reply->PutBufferChunk(data, PacketLength32);
        data->Release();
        Send(reply);
        return true;
    }
    VReportMessageParams& error = handle->GetLastError();
    // Reaching the end of the file is how a client normally finishes reading, so it is answered
    // but not logged as a failure.
    if (error.GetMessageId() != ERROR_HANDLE_EOF)
    {
        VReportMessageParams message = NewMessage(MSG_SFTP_READ_FAILED);
        message.AddFormatted(u"%1!u!", length);
        AddPath(message, handle->GetPath());
        message.AddString(error.GetTextOneLine());
        Log(message);
    }
    SendErrorStatus(requestId, error);
    return true;
}

bool SftpHost::ProcessWrite(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    // Dispatch has already read the length and type, and this method the id; OnStreamStart reads
    // all three again from the beginning.
    packet->Rewind(-1);
    // A failed start has already answered the client; OnStreamEnd then sends nothing and only
    // resets the stream fields.
    if (!OnStreamStart(packet))
    {
        OnStreamEnd();
        return true;
    }
    OnStreamData(packet->GetDataPointer() + packet->GetReadPosition(), m_streamLength, 0);
    packet->ConsumeAll();
    OnStreamEnd();
    return true;
}
