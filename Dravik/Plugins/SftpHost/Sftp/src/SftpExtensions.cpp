// EXTENDED requests: the extension table and each extension's handler.

#include "SftpHost.h"

#include "SftpHostMessages.h"
#include "SftpModule.h"

#include "Config/CorvaneConfig.h"
#include "Core/VInterfacePtr.h"
#include "Core/VTokenize.h"
#include "IO/IBuffer.h"
#include "IO/VBasicBuffer.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Vfs/SftpHandle.h"
#include "Vfs/VirtualFileSystem.h"
#include "Core/VTextConversion.h"
#include "Win32/Errors.h"

#include <algorithm>

namespace
{
// An su that fails this often on one channel refuses later attempts without a logon, so that a channel cannot be
// used to guess passwords.
constexpr DWORD kMaxSuFailures = 3;
// make-temp-folder gives up after this many names.
constexpr DWORD kMaxTempFolderNames = 10000;
// Access of the check-file-name open: read data.
constexpr DWORD kReadData = 0x1;
// SuEnded tests this right against the configured access control before it lets a new user take
// over.
constexpr DWORD kSftpRight = 4;
// Times asked for the folders the extensions name.
constexpr DWORD kTimeFlags = 0x38;
}

// Maps the name in an EXTENDED request to its handler. The row of nulls closes the table, so new
// extensions belong above it.
const SftpHost::ExtensionEntry SftpHost::s_extensions[] = {
    {"space-available", &SftpHost::ProcessSpaceAvailable, true},
    {"statvfs@openssh.com", &SftpHost::ProcessStatvfs, true},
    {SFTP_OWN_EXTENSION("fs-multiple-roots-supported"), &SftpHost::OnMultipleRootsSupported, true},
    {SFTP_OWN_EXTENSION("sftp-su"), &SftpHost::ProcessSu, false},
    {SFTP_OWN_EXTENSION("read-directory-changes"), &SftpHost::ProcessReadDirectoryChanges, true},
    {"text-seek", &SftpHost::ProcessTextSeek, true},
    {"vendor-id", &SftpHost::ProcessVendorId, true},
    {"version-select", &SftpHost::ProcessVersionSelect, true},
    {"home-directory", &SftpHost::ProcessHomeDirectory, true},
    {"copy-file", &SftpHost::ProcessCopyFile, true},
    {"get-temp-folder", &SftpHost::ProcessGetTempFolder, true},
    {"make-temp-folder", &SftpHost::ProcessMakeTempFolder, false},
    {"check-file-handle", &SftpHost::ProcessCheckFileHandle, false},
    {"check-file-name", &SftpHost::ProcessCheckFileName, true},
    {SFTP_OWN_EXTENSION("get-volume-information"), &SftpHost::ProcessGetVolumeInformation, true},
    {nullptr, nullptr, false},
};

// The handler gets the same packet with the id and name already read, so its first read starts at
// the extension's own fields.
bool SftpHost::ProcessExtended(SSH2::SSHPacket* packet)
{
    DWORD requestId = 0;
    if (!packet->Get_uint32(requestId))
        return false;
    VString name;
    if (!packet->Get_string(name))
        return SendBadMessage(requestId);
    DispatchExtension(name, packet, true, requestId);
    return true;
}

// Reports sizes in bytes, whereas the file system counts blocks, so each count is multiplied by
// the fragment size.
void SftpHost::ProcessSpaceAvailable(SSH2::SSHPacket* data, DWORD requestId)
{
    VString path;
    if (!data->Get_string(path))
    {
        SendBadMessage(requestId);
        return;
    }
    DiskSpaceInfo space {};
    if (!m_fileSystem->GetDiskSpace(path, space))
    {
        SendErrorStatus(requestId, m_fileSystem->GetLastError());
        return;
    }
    // A file system that reports no fragment size would turn every figure into zero; 1 passes the
    // counts through unchanged. With 4096, 1000 total blocks are sent as 4096000.
    const ULONGLONG unit = space.fragmentSize == 0 ? 1 : space.fragmentSize;
    VPacket* reply = NewReply(SftpPacketType::ExtendedReply, requestId);
    reply->PutUInt64(space.totalBlocks * unit);
    reply->PutUInt64(space.freeBlocks * unit);
    reply->PutUInt64(space.userTotalBlocks * unit);
    reply->PutUInt64(space.availableBlocks * unit);
    reply->PutUInt32(static_cast<DWORD>(space.fragmentSize));
    Send(reply);
}

// Unlike space-available, this sends the raw block counts along with the two sizes, and the client
// does the multiplication.
void SftpHost::ProcessStatvfs(SSH2::SSHPacket* data, DWORD requestId)
{
    VString path;
    if (!data->Get_string(path))
    {
        SendBadMessage(requestId);
        return;
    }
    DiskSpaceInfo space {};
    if (!m_fileSystem->GetDiskSpace(path, space))
    {
        SendErrorStatus(requestId, m_fileSystem->GetLastError());
        return;
    }
    VPacket* reply = NewReply(SftpPacketType::ExtendedReply, requestId);
    // A zero size goes out as 1, so that a client multiplying or dividing by it still gets a
    // usable result.
    reply->PutUInt64(space.blockSize == 0 ? 1 : space.blockSize);
    reply->PutUInt64(space.fragmentSize == 0 ? 1 : space.fragmentSize);
    // The fields have no names on the wire, so the order of this list is the format the client
    // reads.
    for (ULONGLONG figure : {space.totalBlocks, space.freeBlocks, space.availableBlocks, space.totalFileNodes,
                             space.freeFileNodes, space.availableFileNodes, space.fileSystemId, space.flags,
                             space.maximumNameLength})
        reply->PutUInt64(figure);
    Send(reply);
}

// Records what the client says about itself. All four fields are read before any member is set, so
// a truncated request leaves the earlier values in place.
void SftpHost::ProcessVendorId(SSH2::SSHPacket* data, DWORD requestId)
{
    std::u16string vendor;
    std::u16string product;
    std::u16string version;
    ULONGLONG build = 0;
    if (!data->Get_UTF8(vendor) || !data->Get_UTF8(product) || !data->Get_UTF8(version) || !data->Get_uint64(build))
    {
        SendBadMessage(requestId);
        return;
    }
    m_clientVendorName = VUnicodeString(vendor.c_str());
    m_clientProductName = VUnicodeString(product.c_str());
    m_clientProductVersion = VUnicodeString(version.c_str());
    m_clientBuildNumber = build;
    VReportMessageParams message = NewMessage(MSG_SFTP_VENDOR_ID);
    message.AddString(m_clientVendorName);
    message.AddString(m_clientProductName);
    message.AddString(m_clientProductVersion);
    // The 64-bit build number is logged as two halves of eight hex digits: 0x100000002 becomes
    // 00000001 and 00000002.
    message.AddFormatted(u"%1!08x!", static_cast<DWORD>(build >> 32));
    message.AddFormatted(u"%1!08x!", static_cast<DWORD>(build));
    Log(message);
    SendStatus(requestId, 0, kNoMessage);
}

// Switches the version in the middle of the session. A name that is not accepted is answered with
// a status, and then the channel is closed.
void SftpHost::ProcessVersionSelect(SSH2::SSHPacket* data, DWORD requestId)
{
    VString name;
    data->Get_string(name);
    VReportMessageParams selects = NewMessage(MSG_SFTP_VERSION_SELECT);
    selects.AddClientText(std::string_view(name, name.GetLength()));
    Log(selects);
    const std::string_view chosen(name, name.GetLength());
    bool accepted = true;
    // The full versions set both members. The partial-v6 name raises only m_featureVersion, so
    // code that tests m_protocolVersion, such as the long names in ProcessReaddir, keeps the
    // format of the version already in use.
    if (chosen == "3" || chosen == "4" || chosen == "5")
        m_protocolVersion = m_featureVersion = static_cast<DWORD>(chosen[0] - '0');
    else if (chosen == "6" || chosen == SFTP_OWN_EXTENSION("draft-ietf-secsh-filexfer-11"))
        m_protocolVersion = m_featureVersion = 6;
    else if (chosen == SFTP_OWN_EXTENSION("partial-v6"))
        m_featureVersion = 6;
    else
        accepted = false;
    // Tests the protocol version, not the feature version, so partial-v6 on a version 3 or 4
    // session does not switch the backslash separator off.
    if (m_protocolVersion > 4)
        m_fileSystem->DisableBackslashSeparator();
    if (accepted)
    {
        // The status table follows the feature version and is replaced before the reply, so even
        // this success status is sent under the new version.
        m_statusTable = GetStatusTable(m_featureVersion);
        SendStatus(requestId, 0, kNoMessage);
        return;
    }
    SendStatus(requestId, 5, kMsgOperationNotSupported);
    Log(MSG_SFTP_VERSION_SELECT_REFUSED, {});
    Close(kSftpExitFailure);
}

// An empty user name asks for the home directory of the session's own file system; any other name
// is looked up as an account, and that lookup can fail.
void SftpHost::ProcessHomeDirectory(SSH2::SSHPacket* data, DWORD requestId)
{
    std::u16string user;
    if (!data->Get_UTF8(user))
    {
        SendBadMessage(requestId);
        return;
    }
    VString path;
    if (!user.empty())
    {
        VReportMessageParams error;
        if (!GetUserHomeDirectory(VUnicodeString(user.c_str()), path, error))
        {
            SendErrorStatus(requestId, error);
            return;
        }
    }
    else
    {
        m_fileSystem->GetHomeDirectory(path);
    }
    SSH2::SftpAttrib attributes(6);
    // The result is not checked: the path is the real answer and is sent even when its attributes
    // could not be read.
    m_fileSystem->GetPathAttributes(path, attributes, kTimeFlags);
    SendName(requestId, path, attributes);
}

void SftpHost::ProcessCopyFile(SSH2::SSHPacket* data, DWORD requestId)
{
    VString source;
    VString target;
    bool overwrite = false;
    if (!data->Get_string(source) || !data->Get_string(target) || !data->Get_boolean(overwrite))
    {
        SendBadMessage(requestId);
        return;
    }
    SSH2::SftpAttrib attributes(m_featureVersion);
    VReportMessageParams error;
    // The request id goes along because nothing is sent here on failure; the same holds for the
    // handle-reading helpers.
    if (!ReadAttributes(data, attributes, requestId, error))
        return;
    if (!m_fileSystem->CopyFile(source, target, overwrite ? TRUE : FALSE, attributes))
    {
        // This is a reference to the file system's last error, not a copy, so no other file system
        // call should come between the failed copy and the reply.
        VReportMessageParams& failure = m_fileSystem->GetLastError();
        VReportMessageParams message = NewMessage(MSG_SFTP_COPY_FAILED);
        AddPath(message, source);
        AddPath(message, target);
        message.AddString(failure.GetText());
        Log(message);
        SendErrorStatus(requestId, failure);
        return;
    }
    SendStatus(requestId, 0, MSG_SFTP_SUCCESS);
}

void SftpHost::ProcessGetTempFolder(SSH2::SSHPacket*, DWORD requestId)
{
    SSH2::SftpAttrib attributes(m_featureVersion);
    VString folder;
    VReportMessageParams error;
    if (FindTempFolder(folder, attributes, error))
        SendName(requestId, folder, attributes);
    else
        SendErrorStatus(requestId, error);
}

// Tries numbered names in the temp folder until one can be created, and answers with the path and
// the attributes the new folder really has, not those the client asked for.
void SftpHost::ProcessMakeTempFolder(SSH2::SSHPacket* data, DWORD requestId)
{
    SSH2::SftpAttrib folderAttributes(m_featureVersion);
    VString folder;
    VReportMessageParams error;
    if (!FindTempFolder(folder, folderAttributes, error))
    {
        SendErrorStatus(requestId, error);
        return;
    }
    SSH2::SftpAttrib attributes(m_featureVersion);
    if (!ReadAttributes(data, attributes, requestId, error))
        return;
    const VUnicodeString user = UserName();
    const VUnicodeString base(VConvertFromUTF8(folder, folder.GetLength()));
    for (DWORD attempt = 0; attempt < kMaxTempFolderNames; ++attempt)
    {
        VUnicodeString wide;
        // For the folder /tmp, the user anna and attempt 10 this gives /tmp/Dravik_anna_0000000a.
        // The counter starts at 0 in each request, so names left from earlier requests are stepped
        // over again.
        wide.Format(u"%1!s!/Dravik_%2!s!_%3!08x!", static_cast<const WCHAR*>(base), static_cast<const WCHAR*>(user),
                    attempt);
        const VString name = VConvertToUTF8(wide, wide.GetLength());
        // Names in use are passed over by looking, so that only the folder really made raises "Folder Create".
        SSH2::SftpAttrib existing(m_featureVersion);
        if (m_fileSystem->GetPathAttributes(name, existing, 0))
            continue;
        // Only "not found" means that the name is free. Any other error, such as denied access,
        // would probably repeat for each name, so it ends the search at once.
        const DWORD lookup = m_fileSystem->GetLastError().GetMessageId();
        if (lookup != ERROR_FILE_NOT_FOUND && lookup != ERROR_PATH_NOT_FOUND)
        {
            SendErrorStatus(requestId, m_fileSystem->GetLastError());
            return;
        }
        if (m_fileSystem->CreateDirectory(name, attributes))
        {
            SSH2::SftpAttrib created(m_featureVersion);
            m_fileSystem->GetPathAttributes(name, created, kTimeFlags);
            SendName(requestId, name, created);
            return;
        }
        // Someone else may create the folder between the lookup and this call. That collision
        // moves on to the next name; other errors are reported.
        if (m_fileSystem->GetLastError().GetMessageId() != ERROR_ALREADY_EXISTS)
        {
            SendErrorStatus(requestId, m_fileSystem->GetLastError());
            return;
        }
    }
    // Reached only when all 10000 names were taken.
    SendErrorStatus(requestId, MSG_SFTP_NO_UNIQUE_TEMP_NAME);
}

void SftpHost::ProcessCheckFileHandle(SSH2::SSHPacket* data, DWORD requestId)
{
    IFileHandle* handle = nullptr;
    if (!ReadFileHandle(requestId, data, handle))
        return;
    VString algorithms;
    ULONGLONG start = 0;
    ULONGLONG length = 0;
    DWORD blockSize = 0;
    if (!data->Get_string(algorithms) || !data->Get_uint64(start) || !data->Get_uint64(length) ||
        !data->Get_uint32(blockSize))
    {
        SendBadMessage(requestId);
        return;
    }
    CheckFile(requestId, handle, algorithms, start, length, blockSize);
}

// Does the same as check-file-handle for a path: it opens the file just for this request, so no
// handle is sent to the client.
void SftpHost::ProcessCheckFileName(SSH2::SSHPacket* data, DWORD requestId)
{
    VString filename;
    VString algorithms;
    ULONGLONG start = 0;
    ULONGLONG length = 0;
    DWORD blockSize = 0;
    if (!data->Get_string(filename) || !data->Get_string(algorithms) || !data->Get_uint64(start) ||
        !data->Get_uint64(length) || !data->Get_uint32(blockSize))
    {
        SendBadMessage(requestId);
        return;
    }
    SSH2::SftpAttrib attributes(m_featureVersion);
    SftpHandle* opened = m_fileSystem->OpenVirtualFile(filename, SftpOpenExisting, kReadData, attributes, true);
    if (opened == nullptr)
    {
        SendErrorStatus(requestId, m_fileSystem->GetLastError());
        return;
    }
    if (auto* handle = dynamic_cast<IFileHandle*>(opened))
        CheckFile(requestId, handle, algorithms, start, length, blockSize);
    // The file must stay open until CheckFile has returned, because the hashing reads through it.
    opened->Release();
}

// Replies with the chosen algorithm's name followed by the digests, one after another. The digests
// have no length or count before them; the client works them out from the algorithm and the block
// size it asked for.
void SftpHost::CheckFile(DWORD requestId, IFileHandle* handle, const VString& algorithms, ULONGLONG start,
                         ULONGLONG length, DWORD blockSize)
{
    VArray<VString> offered;
    {
        // The block limits how long the configuration is held: the list is split into offered, and
        // the reference is gone before the hashing, which can take long on a large file.
        CorvaneConfigRef config(SftpServer()->GetConfiguration());
        const VUnicodeString& setting = config->m_sftpHashAlgorithms.GetValue();
        VSplitAnsiString(VConvertToUTF8(setting, setting.GetLength()), offered, ',');
    }
    VArray<VString> asked;
    VSplitAnsiString(algorithms, asked, ',');
    VString algorithm;
    // The client's order decides, not the server's. If "md5,sha256" is asked and "sha256,sha1,md5"
    // is offered, md5 is taken. The outer loop stops once algorithm is set.
    for (size_t i = 0; i < asked.GetCount() && algorithm.GetLength() == 0; ++i)
        for (size_t j = 0; j < offered.GetCount(); ++j)
            if (asked[i] == offered[j])
            {
                algorithm = asked[i];
                break;
            }
    VPacket* reply = NewReply(SftpPacketType::ExtendedReply, requestId);
    reply->PutAnsiString(algorithm, PacketLength32);
    // Hashes one range and appends its digest to the reply. The buffer is released whether or not
    // the hashing worked, and a failed range adds nothing.
    auto hash = [&](ULONGLONG from, ULONGLONG count) {
        auto* digest = new VBasicBuffer(64, false);
        const bool hashed = handle->HashRange(digest, algorithm, from, count);
        if (hashed)
            reply->PutBytes(digest->GetData(), digest->GetLength(), PacketRaw);
        digest->Release();
        return hashed;
    };
    bool hashed = true;
    // A block size of 0 asks for one digest over the whole range. A range no longer than one block
    // gives the same single digest, and this branch also hashes a length of 0, for which the loop
    // below would not run at all.
    if (blockSize == 0 || length <= blockSize)
    {
        hashed = hash(start, length);
    }
    else
    {
        // The last block may be shorter. Start 100, length 2500 and block size 1000 hash 1000
        // bytes at 100, 1000 at 1100 and 500 at 2100.
        for (ULONGLONG offset = 0; offset < length && hashed; offset += blockSize)
            hashed = hash(start + offset, std::min<ULONGLONG>(length - offset, blockSize));
    }
    if (!hashed)
    {
        // Digests already appended are dropped with the reply, so the client gets either all
        // blocks or an error.
        reply->Release();
        SendErrorStatus(requestId, handle->GetLastError());
        return;
    }
    Send(reply);
}

void SftpHost::ProcessGetVolumeInformation(SSH2::SSHPacket* data, DWORD requestId)
{
    VString path;
    // The path may be missing, so the result is not checked; a failure with an empty path is
    // reported under "*".
    data->Get_string(path);
    VArray<VVolumeIterator::VolumeInformation> volumes;
    if (!m_fileSystem->GetVolumeInformation(path, volumes))
    {
        FailOnPath(requestId, MSG_SFTP_VOLUME_INFORMATION_FAILED, path.GetLength() == 0 ? VString("*") : path,
                   m_fileSystem->GetLastError());
        return;
    }
    VPacket* reply = NewReply(SftpPacketType::ExtendedReply, requestId);
    // No count is written before the volumes, so the client reads records until the packet ends.
    // Each record has to keep exactly these nine fields in this order.
    for (size_t index = 0; index < volumes.GetCount(); ++index)
    {
        const VVolumeIterator::VolumeInformation& volume = volumes[index];
        reply->PutVString(volume.volumeName, PacketLength32);
        reply->PutVString(volume.label, PacketLength32);
        reply->PutVString(volume.mountPath, PacketLength32);
        reply->PutVString(volume.fileSystemName, PacketLength32);
        reply->PutUInt32(volume.serialNumber);
        reply->PutUInt32(volume.maximumComponentLength);
        reply->PutUInt32(volume.driveType);
        reply->PutUInt32(volume.fileSystemFlags);
        reply->PutByte(static_cast<BYTE>(volume.informationAvailable ? 1 : 0));
    }
    Send(reply);
}

// Changes the user the channel acts for, or goes back to the one before. m_user is the current
// user, and m_suStack holds those it replaced, latest first. A revert is answered at once, while
// an attempt that needs a logon is answered later through SuEnded.
void SftpHost::ProcessSu(SSH2::SSHPacket* data, DWORD requestId)
{
    // The su fields are wrapped in a packet of their own inside the request, so they are read from
    // su and not from data.
    SSH2::SSHPacket* su = data->Get_temporary_packet();
    if (su == nullptr)
    {
        SendBadMessage(requestId);
        return;
    }
    SSH2::PacketExceptionController controller(su);
    su->Release();
    bool revert = false;
    if (!su->Get_boolean(revert))
    {
        SendBadMessage(requestId);
        return;
    }
    if (revert)
    {
        IUser* previous = nullptr;
        // Each revert undoes one su. After going from A to B to C the stack holds B, then A, so
        // the first revert returns to B and the second to A; a third has nothing to go back to.
        if (!m_suStack.RemoveHead(previous))
        {
            VReportMessageParams message = NewMessage(MSG_SFTP_SU_NOTHING_TO_REVERT);
            Log(message);
            SendStatus(requestId, 4, &message);
            return;
        }
        VUnicodeString from;
        VUnicodeString to;
        // Both names are fetched before the current user is released, since the log entry needs
        // them.
        m_user->GetAccountName(from);
        previous->GetAccountName(to);
        Log(MSG_SFTP_SU_REVERTED, {from, to});
        // The current user's reference is given up here, and the one the stack held passes to
        // m_user without being counted again.
        m_user->Release();
        m_user = previous;
        SendStatus(requestId, 0, kNoMessage);
        return;
    }
    std::u16string name;
    std::u16string password;
    if (!su->Get_UTF8(name) || !su->Get_UTF8(password))
    {
        SendBadMessage(requestId);
        return;
    }
    Log(MSG_SFTP_SU_ATTEMPT, {name.c_str()});
    // After three failures the fourth attempt ends here without a logon, whatever the password. It
    // still goes through SuEnded, so it is logged and counted like the others, and a successful su
    // does not lower the count there.
    if (m_suFailures >= kMaxSuFailures)
    {
        VReportMessageParams error = NewMessage(MSG_SFTP_SU_TOO_MANY_FAILURES);
        error.AddString(name.c_str());
        SuEnded(requestId, name, nullptr, error);
    }
    else if (password.empty())
        SuEnded(requestId, name, nullptr, VReportMessageParams(ERROR_LOGON_FAILURE, SftpModule()));
    else
    {
        // The requests after the su wait for its answer: they run as the user it leaves in place.
        HoldRequests();
        VReportMessageParams resolved(MSG_SFTP_SU_RESOLVED, SftpModule());
        // The channel's sink is kept while the check waits; once the channel has ended the check is dropped.
        const VInterfacePtr<SSH2::IChannelSink> kept(this);
        // The first callback tells whether the check is still wanted, the second receives its
        // outcome. Both capture kept, so this object lives until they are gone, and both test
        // m_ended because the channel may end while the logon waits.
        m_clientSession->LogonUserInTurn(
            name.c_str(), password.c_str(), true, "su", &resolved, [this, kept] { return !m_ended; },
            [this, kept, requestId, name](IUser* user, const VReportMessageParams& error) {
                // With the channel gone nobody takes over the user, so its reference is released
                // here. No answer is sent and the held requests are not resumed.
                if (m_ended)
                {
                    if (user != nullptr)
                        user->Release();
                    return;
                }
                // SuEnded must come before the held requests are released: it sets m_user, and
                // those requests are meant to run as that user.
                SuEnded(requestId, name, user, error);
                ReleaseHeldRequests();
            });
    }
    // Overwrites this local copy of the password before the string gives up its memory. All three
    // branches above arrive here.
    std::fill(password.begin(), password.end(), u'\0');
}

// Finishes an su attempt with exactly one status reply. A null user means failure, explained by
// error. A user that is passed in belongs to this method, which either releases it or stores it in
// m_user.
void SftpHost::SuEnded(DWORD requestId, const std::u16string& name, IUser* user, VReportMessageParams error)
{
    if (user == nullptr)
    {
        ++m_suFailures;
        VReportMessageParams message = NewMessage(MSG_SFTP_SU_FAILED);
        message.AddString(name.c_str());
        message.AddString(error.GetText());
        Log(message);
        SendStatus(requestId, 4, &error);
        return;
    }
    CorvaneConfigRef config(SftpServer()->GetConfiguration());
    // A valid logon is not enough: the new account must itself be allowed to use SFTP. If it is
    // not, its reference is released and the channel goes on as the current user.
    if (!user->IsAccessAllowed(const_cast<VSecurityDescriptor&>(config->m_accessControl.GetValue()), kSftpRight))
    {
        VUnicodeString account;
        user->GetAccountName(account);
        VReportMessageParams message = NewMessage(MSG_SFTP_ACCESS_DENIED);
        message.AddString(account);
        Log(message);
        user->Release();
        SendStatus(requestId, 4, &message);
        return;
    }
    // The old user is pushed before m_user is overwritten, otherwise its reference would be lost
    // and a later revert could not return to it. It stays unreleased for as long as it is on the
    // stack.
    m_suStack.AddHead(m_user);
    m_user = user;
    SendStatus(requestId, 0, kNoMessage);
}
