/*
 * Runs the platform half of an SFTP session: it admits the user, sets up the file system and
 * packet channel, and supplies platform data for the VERSION reply. Create checks access and the
 * constructor then takes over the channel and answers the request. PrepareUserEnvironment either
 * lets the session go on at once or starts a load that ends in OnUserEnvironment, which sends
 * VERSION itself. The loaded environment is kept for FindTempFolder, which reads TEMP and TMP from
 * it. Configuration, protocol version and a later client request all switch the same
 * multiple-roots setting of the file system.
 */
#include "SftpHostWin32.h"

#include "SftpHostMessages.h"
#include "SftpModule.h"

#include "Config/CorvaneConfig.h"
#include "Core/VTextConversion.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/UserImpersonation.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransport.h"
#include "SSH2/ITransportSink.h"
#include "Vfs/VirtualFileSystemWin32.h"
#include "Win32/File.h"
#include "Win32/Paths.h"

#include <string>

namespace
{
// The fixed part of a WRITE: length, type, id, a 4-byte handle, offset and data length.
constexpr DWORD kWriteHeaderLength = 29;
constexpr size_t kMaxPath = 260;

const char* const kReservedNames[] = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
                                      "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",
                                      "LPT8", "LPT9", "PRN",  "CON",  "AUX",  "NUL",  "CLOCK$"};

// A Linux folder the environment names becomes the drive form the file system works with.
VUnicodeString DriveForm(const VUnicodeString& path)
{
    // Only a path starting with "/" is converted. Empty paths and paths already in drive form come
    // back as they are, and so does a path that ToDrivePath fails on, so callers always get
    // something to try.
    if (path.GetLength() == 0 || path[0] != u'/')
        return path;
    VString linux = VConvertToUTF8(path, path.GetLength());
    std::u16string drive;
    if (Platform::ToDrivePath(std::string_view(linux, linux.GetLength()), drive) != 0)
        return path;
    return VUnicodeString(drive.c_str());
}
}

SftpHostWin32::SftpHostWin32(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply)
{
    // Create has made the same cast and GetUser call successfully before constructing the host, so
    // neither result is tested again here. The session must be stored before CreateFileSystem,
    // which reads its configuration.
    m_clientSession = dynamic_cast<IClientSession*>(pump->GetTransportSink());
    m_clientSession->AddRef();
    m_clientSession->GetUser(&m_user);
    m_fileSystem = CreateFileSystem();
    if (auto* capabilities = dynamic_cast<SSH2::IRemoteCapabilities*>(pump))
        m_remoteCapabilities = capabilities->GetFlags();
    KeepReplacedSink(channel);
    m_packetChannel = SSH2::CreatePacketChannel(pump, channel);
    m_packetChannel->SetSink(static_cast<SSH2::IChannelSink*>(this));
    // The 29 bytes are 4 for length, 1 for type, 4 for id, 8 for the handle (its own 4-byte length
    // plus 4 bytes), 8 for offset and 4 for data length. A handle of another size would move the
    // start of the data.
    m_packetChannel->EnableStreaming(kWriteHeaderLength);
    // Success is reported only once the sink is installed, so a client that starts sending on this
    // reply finds its receiver in place.
    m_packetChannel->ReplySuccess(wantReply);
    CorvaneConfigRef config(m_clientSession->GetConfiguration());
    m_longNameFlags = config->m_useUnixFormatForSftpFileListing.GetValue() ? 3 : 6;
}

SftpHostWin32::~SftpHostWin32()
{
    if (m_environment != nullptr)
        m_environment->Release();
}

void SftpHostWin32::DeleteThis()
{
    // The destructor is protected, so holders of the interface end the object through this call.
    // It requires an object made with new, as Create does.
    delete this;
}

SSH2::IChannelSink* SftpHostWin32::Create(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply)
{
    CorvaneConfigRef config(SftpServer()->GetConfiguration());
    auto* session = dynamic_cast<IClientSession*>(pump->GetTransportSink());
    IUser* user = nullptr;
    if (session == nullptr || !session->GetUser(&user))
        return nullptr;
    SSH2::IChannelSink* sink = nullptr;
    if (user->IsAccessAllowed(const_cast<VSecurityDescriptor&>(config->m_accessControl.GetValue()), 4))
    {
        // The constructor itself sends the success reply. On refusal nothing is sent here; the
        // null result tells the caller.
        auto* host = new SftpHostWin32(pump, channel, wantReply);
        sink = static_cast<SSH2::IChannelSink*>(host);
    }
    else
    {
        VReportMessageParams message(MSG_SFTP_ACCESS_DENIED, SftpModule());
        // The id is padded to five digits, so session 42 is logged as 00042.
        message.AddFormatted(u"%1!05d!", session->GetSessionId());
        VUnicodeString account;
        user->GetAccountName(account);
        message.AddString(account);
        VLogEvent event;
        session->FillLogEvent(&event);
        event.SetTopic(102);
        event.SetMessage(message);
        event.Log();
    }
    // Drops the reference obtained for the access check, whether access was granted or refused;
    // the host got its own through GetUser.
    user->Release();
    return sink;
}

// ---- The user environment

bool SftpHostWin32::PrepareUserEnvironment()
{
    UserImpersonation impersonation(m_user);
    CorvaneConfigRef config(SftpServer()->GetConfiguration());
    if (m_environment != nullptr)
        return true;
    if (!m_user->ShouldLoadUserEnvironment(config.Get()))
        return true;
    // The outcome arrives in OnUserEnvironment. Returning false keeps the caller from going on,
    // since that callback sends VERSION.
    m_user->LoadUserEnvironment(this, 0);
    return false;
}

void SftpHostWin32::OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD)
{
    if (result->GetMessageId() != 0)
    {
        SendErrorText(result);
        Close(kSftpExitFailure);
        return;
    }
    // The new environment is referenced before the old one is released, so being handed the same
    // object twice cannot destroy it. Null is accepted and leaves FindTempFolder without variables
    // to look up.
    if (environment != nullptr)
        environment->AddRef();
    if (m_environment != nullptr)
        m_environment->Release();
    m_environment = environment;
    SendVersion();
}

// ---- File system and status tables

VirtualFileSystem* SftpHostWin32::CreateFileSystem()
{
    auto* fileSystem = new VirtualFileSystemWin32(VfsProtocolSftp);
    CorvaneConfigRef config(m_clientSession->GetConfiguration());
    if (config->m_useSingleVirtualRoot.GetValue())
        fileSystem->ClearMultipleRootsSupported();
    return fileSystem;
}

const SftpStatusRow* SftpHostWin32::GetStatusTable(DWORD version)
{
    return SftpStatusTableFor(version);
}

// ---- VERSION data

void SftpHostWin32::WriteDefaultFsAttribs(SSH2::SSHPacket* packet)
{
    packet->Put_uint32(1);
    packet->Put_UTF8(u"\\/:*?\"<>|");
    packet->Put_uint32(static_cast<DWORD>(std::size(kReservedNames)));
    for (const char* name : kReservedNames)
        packet->Put_string(name);
}

void SftpHostWin32::AddVersionExtensions(VPacket* reply)
{
    CorvaneConfigRef config(m_clientSession->GetConfiguration());
    // This stands before the version 3 return so that the older versions lose multiple roots too.
    if (m_protocolVersion < 4 && !config->m_sftpEnablePre26VirtualRootCompatibility.GetValue())
        m_fileSystem->ClearMultipleRootsSupported();
    if (m_protocolVersion < 3)
        return;
    // This system's line end is LF; text-mode writes store it.
    reply->PutStringA(SFTP_OWN_EXTENSION("newline"), PacketLength32);
    // The extension's data is itself a string: 4 bytes of length plus the single LF byte make 5.
    // The plain "newline" below carries the bare byte instead.
    reply->PutUInt32(5);
    reply->PutStringA("\n", PacketLength32);
    if (m_protocolVersion >= 4)
    {
        reply->PutStringA("newline", PacketLength32);
        reply->PutStringA("\n", PacketLength32);
    }
    if (!config->m_useSingleVirtualRoot.GetValue())
    {
        reply->PutStringA(SFTP_OWN_EXTENSION("fs-roots"), PacketLength32);
        VPacket roots;
        BuildRootsList(&roots);
        // BuildRootsList adds nothing, so the extension goes out with zero-length data.
        reply->PutPacket(&roots, PacketLength32);
    }
    reply->PutStringA(SFTP_OWN_EXTENSION("default-fs-attribs"), PacketLength32);
    auto* attributes = new SSH2::SSHPacket(256, true);
    WriteDefaultFsAttribs(attributes);
    attributes->Seal();
    reply->PutBytes(attributes->GetPayloadPointer(), static_cast<DWORD>(attributes->GetPayloadLength()),
                    PacketLength32);
    attributes->Release();
}

void SftpHostWin32::BuildRootsList(IPacket*)
{
    // No session shows drives as its top level: an unrestricted one sees this machine's one tree, a confined one
    // its virtual roots.
}

void SftpHostWin32::OnMultipleRootsSupported(SSH2::SSHPacket* data, DWORD requestId)
{
    bool supported = false;
    data->Get_boolean(supported);
    if (!supported)
    {
        m_fileSystem->ClearMultipleRootsSupported();
        SendStatus(requestId, 0, kNoMessage);
        return;
    }
    m_fileSystem->SetMultipleRootsSupported();
    VString before;
    m_fileSystem->GetHomeDirectory(before);
    // The cast relies on CreateFileSystem making a VirtualFileSystemWin32. Home is read before and
    // after because switching roots can change its form, and it is logged only if it did.
    static_cast<VirtualFileSystemWin32*>(m_fileSystem)->ResolveHomeDirectory();
    VString after;
    m_fileSystem->GetHomeDirectory(after);
    if (!(before == after))
        m_fileSystem->LogHomeDirectory();
    VPacket* reply = NewReply(SftpPacketType::ExtendedReply, requestId);
    BuildRootsList(reply);
    Send(reply);
}

// ---- Temporary folder and other users' homes

bool SftpHostWin32::TryTempFolder(VString& path, SSH2::SftpAttrib& attributes, const VUnicodeString& candidate)
{
    // The path is overwritten even when the candidate is rejected, so it means something only
    // after a true result.
    path = VConvertToUTF8(candidate, candidate.GetLength());
    return m_fileSystem->CanListRealDirectory(path, attributes);
}

bool SftpHostWin32::FindTempFolder(VString& path, SSH2::SftpAttrib& attributes, VReportMessageParams& error)
{
    if (m_environment != nullptr)
    {
        for (const WCHAR* variable : {u"TEMP", u"TMP"})
        {
            const WCHAR* value = m_environment->FindEnvironmentVariable(variable);
            if (value == nullptr)
                continue;
            WCHAR longPath[kMaxPath * 4];
            // A zero result means the long form could not be had, and the variable's own value is
            // tried instead.
            VUnicodeString candidate =
                GetLongPathNameW(value, longPath, static_cast<DWORD>(std::size(longPath))) != 0 ? longPath : value;
            if (TryTempFolder(path, attributes, DriveForm(candidate)))
                return true;
        }
    }
    // This platform has no Windows folder: its "temp" is the layer's temporary folder.
    WCHAR temp[kMaxPath];
    if (GetTempPathW(static_cast<DWORD>(std::size(temp)), temp) != 0)
    {
        VUnicodeString folder(temp);
        // Trailing slashes go, so "/tmp/" becomes "/tmp", while the length test keeps a lone "/"
        // whole.
        while (folder.GetLength() > 1 && folder[folder.GetLength() - 1] == u'/')
            folder = VUnicodeString(static_cast<const WCHAR*>(folder), folder.GetLength() - 1);
        if (TryTempFolder(path, attributes, DriveForm(folder)))
            return true;
    }
    VList<VUnicodeString> drives;
    VirtualFileSystem::GetDriveList(drives);
    VUnicodeString root;
    while (drives.RemoveHead(root))
    {
        if (GetDriveTypeW(root) != DRIVE_FIXED)
            continue;
        // No separator is added, so this relies on each listed root ending in one.
        if (TryTempFolder(path, attributes, root + VUnicodeString(u"temp")))
            return true;
    }
    error = VReportMessageParams(ERROR_FILE_NOT_FOUND, SftpModule());
    return false;
}

bool SftpHostWin32::GetUserHomeDirectory(const VUnicodeString&, VString&, VReportMessageParams& error)
{
    // Looking up another user's home always fails here, and the home argument is left untouched.
    error = VReportMessageParams(ERROR_CALL_NOT_IMPLEMENTED, SftpModule());
    return false;
}
