// Version negotiation: the client's INIT, the version chosen, and the VERSION packet with its extension pairs.

#include "SftpHost.h"

#include "SftpHostMessages.h"
#include "SftpModule.h"

#include "Config/CorvaneConfig.h"
#include "IO/ProductInfo.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Vfs/VirtualFileSystem.h"

namespace
{
// The fields of "supported" and "supported2".
constexpr DWORD kSupportedAttributeMask = 0x800003F9;
constexpr DWORD kSupportedAttributeBits = 0x17;
// Equals all the SftpOpen flags of IHandle.h except SftpOpenAccessAudit (0x1000) and
// SftpOpenBackup (0x2000); a change in the flags served belongs here too.
constexpr DWORD kSupportedOpenFlags = 0x9FF;
constexpr DWORD kSupportedAccessMask = 0x1F01FF;
// 131072 bytes, or 128 KiB.
constexpr DWORD kMaxReadSize = 0x20000;
constexpr USHORT kSupportedOpenBlockVector = 0xFF;
constexpr USHORT kSupportedBlockVector = 0;
// The product build number of "vendor-id": the version words of this build, as its version text shows them.
constexpr USHORT kVersionMajor = DRAVIK_VERSION_MAJOR;
constexpr USHORT kVersionMinor = DRAVIK_VERSION_MINOR;
constexpr DWORD kVersionBuild = DRAVIK_VERSION_BUILD;

// Must stay an array: SendVersion takes its length with sizeof, which on a pointer would give the
// pointer's size.
const char kVersions[] =
    "3,4,5,6," SFTP_OWN_EXTENSION("draft-ietf-secsh-filexfer-11") "," SFTP_OWN_EXTENSION("partial-v6");
// The remote-capabilities bit of clients that take "versions" as plain text.
constexpr DWORD kPlainVersionsCapability = 0x20000;

// Writes the five leading fields that "supported" and "supported2" have in common. They carry no
// tags, so a client knows them only by their order.
void PutSupportedFields(IPacket* data)
{
    data->PutUInt32(kSupportedAttributeMask);
    data->PutUInt32(kSupportedAttributeBits);
    data->PutUInt32(kSupportedOpenFlags);
    data->PutUInt32(kSupportedAccessMask);
    data->PutUInt32(kMaxReadSize);
}
}

// The highest version the server offers for a "Preferred Sftp Version" setting, and the one chosen for a client.
DWORD SftpChooseVersion(DWORD preferred, DWORD clientVersion)
{
    // 0 means no preference and gives 6, as does anything above 6; 1 and 2 are raised to 3 below.
    DWORD highest = preferred == 0 || preferred >= 6 ? 6 : preferred;
    if (highest < 3)
        highest = 3;
    // Only the server's side has a floor: preference 5 with client 2 gives 2, while preference 1
    // with client 6 gives 3.
    return clientVersion < highest ? clientVersion : highest;
}

// Returns false only when the version number can't be read. A failed environment or an unreadable
// extension still returns true.
bool SftpHost::ProcessInit(SSH2::SSHPacket* packet)
{
    // Set before the packet is parsed, so even an INIT too short to hold a version counts as
    // received.
    m_initialized = true;
    DWORD clientVersion = 0;
    if (!packet->Get_uint32(clientVersion))
        return false;
    // A newer client is only logged, not refused; SftpChooseVersion then brings its number down to
    // 6 or less.
    if (clientVersion > 6)
    {
        VReportMessageParams message = NewMessage(MSG_SFTP_NEWER_CLIENT);
        message.AddFormatted(u"%1!d!", clientVersion);
        Log(message);
    }
    VReportMessageParams initialized = NewMessage(MSG_SFTP_INITIALIZED);
    initialized.AddFormatted(u"%1!d!", clientVersion);
    Log(initialized);
    DWORD preferred = 0;
    {
        // The block ends the configuration reference as soon as the one setting is copied out.
        CorvaneConfigRef config(SftpServer()->GetConfiguration());
        preferred = config->m_preferredSftpVersion.GetValue();
    }
    // The version has to be settled before the status table is picked and before SendVersion,
    // which both depend on it.
    m_protocolVersion = m_featureVersion = SftpChooseVersion(preferred, clientVersion);
    m_statusTable = GetStatusTable(m_protocolVersion);
    if (PrepareUserEnvironment())
        SendVersion();
    // The client's extension pairs are read after the VERSION reply has been built, so they can't
    // change what it offers. The loop stops at the first pair that is absent or incomplete; below
    // version 3 the rest of the packet is left unread.
    if (m_protocolVersion >= 3)
        while (ProcessInitExtension(packet))
        {
        }
    return true;
}

bool SftpHost::ProcessInitExtension(SSH2::SSHPacket* packet)
{
    VString name;
    if (!packet->Get_string(name))
        return false;
    SSH2::SSHPacket* data = packet->Get_temporary_packet();
    if (data == nullptr)
    {
        VReportMessageParams message = NewMessage(MSG_SFTP_EXTENSION_WITHOUT_DATA);
        message.AddClientText(std::string_view(name, name.GetLength()));
        Log(message);
        return false;
    }
    {
        // The inner block destroys the controller, which was given the packet, before Release
        // gives that packet up.
        SSH2::PacketExceptionController controller(data);
        // Extensions inside INIT carry no request id of their own, so 0 is passed.
        DispatchExtension(name, data, false, 0);
    }
    data->Release();
    return true;
}

void SftpHost::SendVersion()
{
    VReportMessageParams sending = NewMessage(MSG_SFTP_SENDING_VERSION);
    sending.AddFormatted(u"%1!d!", m_protocolVersion);
    Log(sending);
    VReportMessageParams error;
    // On failure the client gets the error text and a close instead of a VERSION packet, and the
    // pending requests are not released.
    if (!m_fileSystem->Configure(this, error))
    {
        SendErrorText(&error);
        Close(kSftpExitFailure);
        return;
    }
    // Applies to versions 5 and 6 and comes before the reply, so the setting is in place before
    // the client learns its version.
    if (m_protocolVersion > 4)
        m_fileSystem->DisableBackslashSeparator();
    VPacket* reply = new VPacket();
    reply->PutUInt32(0);
    reply->PutByte(SftpPacketType::Version);
    reply->PutUInt32(m_protocolVersion);
    AddVersionExtensions(reply);
    if (m_protocolVersion >= 3)
    {
        reply->PutStringA("supported", PacketLength32);
        // Each structured value is built in a packet of its own, so that its length prefix can be
        // written ahead of it.
        VPacket supported;
        PutSupportedFields(&supported);
        for (const ExtensionEntry* entry = s_extensions; entry->name != nullptr; ++entry)
            supported.PutStringA(entry->name, PacketLength32);
        // Added by hand because the loop covers only s_extensions. This list has no count, so the
        // names simply run to the end of the value.
        supported.PutStringA("check-file", PacketLength32);
        reply->PutPacket(&supported, PacketLength32);

        reply->PutStringA("supported2", PacketLength32);
        VPacket supported2;
        PutSupportedFields(&supported2);
        supported2.PutUInt16(kSupportedOpenBlockVector);
        supported2.PutUInt16(kSupportedBlockVector);
        // The number of attribute extension names, none here; the extension count and names follow
        // directly.
        supported2.PutUInt32(0);
        // Starts at 1 for "check-file", which is written after the table's names. The count must
        // match the names written, or the client misreads the list.
        DWORD count = 1;
        for (const ExtensionEntry* entry = s_extensions; entry->name != nullptr; ++entry)
            ++count;
        supported2.PutUInt32(count);
        for (const ExtensionEntry* entry = s_extensions; entry->name != nullptr; ++entry)
            supported2.PutStringA(entry->name, PacketLength32);
        supported2.PutStringA("check-file", PacketLength32);
        reply->PutPacket(&supported2, PacketLength32);

        reply->PutStringA("vendor-id", PacketLength32);
        VPacket vendor;
        vendor.PutStringA("Felmora Software, Inc.", PacketLength32);
        vendor.PutStringA("Dravik", PacketLength32);
        VUnicodeString version;
        FormatProductVersion(version);
        vendor.PutVString(version, PacketLength32);
        vendor.PutUInt16(kVersionMajor);
        vendor.PutUInt16(kVersionMinor);
        vendor.PutUInt32(kVersionBuild);
        reply->PutPacket(&vendor, PacketLength32);

        reply->PutStringA("versions", PacketLength32);
        if ((m_remoteCapabilities & kPlainVersionsCapability) != 0)
        {
            reply->PutStringA(kVersions, PacketLength32);
        }
        else
        {
            // Wraps the text in a second string: the outer length is the text without its
            // terminating zero plus 4 bytes for the inner length prefix. A 30-character text would
            // give 34. Clients with the capability bit get the single string above.
            reply->PutUInt32(static_cast<DWORD>(sizeof kVersions - 1 + 4));
            reply->PutStringA(kVersions, PacketLength32);
        }

        reply->PutStringA("statvfs@openssh.com", PacketLength32);
        reply->PutStringA("2", PacketLength32);
    }
    Send(reply);
    // Comes after Send, so that VERSION is on its way before any held request goes on.
    ReleasePendingRequests();
}
