#pragma once
// The SFTP server of one "sftp" subsystem channel: it takes the channel over from the session channel, receives
// the client's packets through WireCore's packet channel (WRITE data streamed to the file as it arrives), answers
// each request on the session's virtual file system and closes what is left open when the channel ends. Versions
// 3 to 6 of the protocol; the platform's side (file system, user environment, status tables, VERSION data) is
// SftpHostWin32's.

#include "SftpStatusTables.h"

#include "Core/VCriticalSection.h"
#include "Core/VArray.h"
#include "Core/VList.h"
#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "IO/VLogEvent.h"
#include "IO/VPacket.h"
#include "IO/VReportMessageParams.h"
#include "SSH2/IChannel.h"
#include "SSH2/PacketChannel.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/SftpAttrib.h"
#include "SessionHost/ChannelTakeover.h"
#include "Vfs/IHandle.h"
#include "Vfs/IVirtualFileSystemConfig.h"

#include <atomic>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

class CorvaneConfig;
class SftpHandle;
class VirtualFileSystem;
struct IClientSession;
struct IUser;

// The server's message of a malformed request that is answered and survived.
constexpr DWORD kMsgInvalidStructureContinuing = 0xE12900DB;
// A STATUS whose message is id 0: the system's text of success.
constexpr DWORD kNoMessage = 0;
// The "exit-status" of a subsystem that ended on an error.
constexpr DWORD kSftpExitFailure = 1;
// The server's message of an operation the server does not offer.
constexpr DWORD kMsgOperationNotSupported = 0xE1290052;

// The server's own extension names: a local name, "@" and this domain.
#define SFTP_EXTENSION_DOMAIN "dravik.felmora.com"
#define SFTP_OWN_EXTENSION(name) name "@" SFTP_EXTENSION_DOMAIN

namespace SftpPacketType
{
constexpr BYTE Init = 1;
constexpr BYTE Version = 2;
constexpr BYTE Write = 6;
constexpr BYTE Status = 101;
constexpr BYTE Handle = 102;
constexpr BYTE Data = 103;
constexpr BYTE Name = 104;
constexpr BYTE Attrs = 105;
constexpr BYTE Extended = 200;
constexpr BYTE ExtendedReply = 201;
}

class SftpHost : public ChannelTakeover<SSH2::IChannelSink>,
                 public SSH2::IPacketChannelSink,
                 public SSH2::IPacketChannelStream,
                 public IVirtualFileSystemConfig,
                 public IDirectoryChangeSink
{
public:
    using PacketHandler = bool (SftpHost::*)(SSH2::SSHPacket* packet);
    using ExtensionHandler = void (SftpHost::*)(SSH2::SSHPacket* data, DWORD requestId);

    struct ExtensionEntry
    {
        const char* name;
        ExtensionHandler handler;
        bool impersonate;
    };
    // The extensions the server answers, in the order VERSION announces them; ended by a row without a name.
    static const ExtensionEntry s_extensions[];

    // SSH2::IChannelSink
    void OnWindowAdjust() override;
    void OnData(const BYTE* data, DWORD length, ULONG_PTR context) override;
    void OnExtendedData(DWORD type, const BYTE* data, DWORD length) override;
    void OnEof() override;
    void OnClose(DWORD messageId) override;
    const char* GetName() override;
    std::string GetChannelType() override;

    // SSH2::IPacketChannelSink
    void OnPacket(SSH2::SSHPacket* packet) override;

    // SSH2::IPacketChannelStream: WRITE data goes to the file piece by piece.
    bool AcceptStream(SSH2::SSHPacket* header) override;
    bool OnStreamStart(SSH2::SSHPacket* header) override;
    void OnStreamData(const BYTE* data, DWORD length, ULONG_PTR context) override;
    void OnStreamEnd() override;

    // IVirtualFileSystemConfig
    bool GetUser(IUser** user) override;
    IClientSession* GetClientSession() override;
    CorvaneConfig* GetConfiguration() override;
    void LogEvent(VLogEvent* event) override;

    // IDirectoryChangeSink
    void SendStatus(DWORD requestId, const VReportMessageParams& error) override;
    IPacket* CreateReplyPacket(DWORD requestId) override;
    void AddChangeRecord(IPacket* record, DWORD action, const VString& name, const VString& secondName) override;
    void SendReplyPacket(IPacket* record) override;

protected:
    SftpHost();
    virtual ~SftpHost();

    // What the platform's class supplies.
    virtual void WriteDefaultFsAttribs(SSH2::SSHPacket* packet) = 0;
    virtual void AddVersionExtensions(VPacket* reply) = 0;
    virtual void OnMultipleRootsSupported(SSH2::SSHPacket* data, DWORD requestId) = 0;
    virtual const SftpStatusRow* GetStatusTable(DWORD version) = 0;
    virtual bool PrepareUserEnvironment() = 0;
    virtual VirtualFileSystem* CreateFileSystem() = 0;
    virtual bool FindTempFolder(VString& path, SSH2::SftpAttrib& attributes, VReportMessageParams& error) = 0;
    virtual bool GetUserHomeDirectory(const VUnicodeString& userName, VString& home, VReportMessageParams& error) = 0;

    // Channel life. Close sends "exit-status" first, once: 0 when the client ended the subsystem, else
    // kSftpExitFailure.
    void Close(DWORD exitStatus);
    void CloseAllHandles();
    void SendErrorText(IReportMessageParams* error);
    void SendVersion();

    // Logging: a file-transfer event of the session with the session number as the first insert.
    VReportMessageParams NewMessage(DWORD messageId);
    void Log(VReportMessageParams& message, ULONGLONG bytes = 0);
    void Log(DWORD messageId, std::initializer_list<const WCHAR*> inserts);
    // A UTF-8 path as the next insert.
    void AddPath(VReportMessageParams& message, const VString& path);
    VUnicodeString UserName();
    // A failed operation on a path: logs the message with the path and the error's text, then answers with the
    // error's status.
    void FailOnPath(DWORD requestId, DWORD messageId, const VString& path, const VReportMessageParams& error);

    // Dispatch.
    void HandlePacket(SSH2::SSHPacket* packet, bool fromQueue);
    bool DispatchRequest(BYTE type, SSH2::SSHPacket* packet, bool fromQueue);
    // Requests wait in the queue from HoldRequests until ReleaseHeldRequests, which replays them in order.
    void ReleasePendingRequests();
    void HoldRequests();
    void ReleaseHeldRequests();
    bool ProcessVersion(SSH2::SSHPacket* packet);
    bool SendUnknownType(BYTE type, SSH2::SSHPacket* packet);
    void DispatchExtension(const VString& name, SSH2::SSHPacket* data, bool answerUnknown, DWORD requestId);

    // Handles.
    bool ReadHandle(DWORD requestId, SSH2::SSHPacket* packet, DWORD& index);
    bool ReadFileHandle(DWORD requestId, SSH2::SSHPacket* packet, IFileHandle*& handle);
    bool ReadDirectoryHandle(DWORD requestId, SSH2::SSHPacket* packet, IDirectoryHandle*& handle);
    void SendInvalidHandle(DWORD requestId, DWORD place);
    // Gives the client the handle of the places taken with TakeHandlePlaces; its index in the table.
    size_t SendHandle(DWORD requestId, SftpHandle* handle);
    // Takes places for one more handle, one for each descriptor it holds; false when the account that logged on
    // holds as many as it may, in all its sessions and connections together: each descriptor is one of the one
    // server process.
    bool TakeHandlePlaces(size_t count);
    void GiveBackHandlePlaces(size_t count);
    // The places a handle of the table holds: a watched directory holds a second descriptor for its change notices.
    size_t PlacesOf(size_t index) const;

    // Replies.
    VPacket* NewReply(BYTE type, DWORD requestId);
    void Send(IPacket* reply);
    void SendStatus(DWORD requestId, DWORD code, IReportMessageParams* message);
    void SendStatus(DWORD requestId, DWORD code, DWORD messageId);
    // The status with the text given (none before version 3).
    void SendStatusText(DWORD requestId, DWORD code, const WCHAR* text);
    // The status reply with its code, and from version 3 on the text putText puts and the language tag.
    template <class PutText>
    void SendStatusReply(DWORD requestId, DWORD code, PutText putText);
    void SendErrorStatus(DWORD requestId, const VReportMessageParams& error);
    void SendErrorStatus(DWORD requestId, DWORD messageId);
    bool SendBadMessage(DWORD requestId);
    void SendAttrs(DWORD requestId, const SSH2::SftpAttrib& attributes);
    void SendName(DWORD requestId, const VString& name, const SSH2::SftpAttrib& attributes);
    void SendUnknownPrincipal(DWORD requestId, const VReportMessageParams& error,
                              const SSH2::TranslationHelper& helper);

    // Version negotiation.
    bool ProcessInit(SSH2::SSHPacket* packet);
    bool ProcessInitExtension(SSH2::SSHPacket* packet);

    // File requests.
    bool ProcessOpen(SSH2::SSHPacket* packet);
    bool ProcessClose(SSH2::SSHPacket* packet);
    bool ProcessRead(SSH2::SSHPacket* packet);
    bool ProcessWrite(SSH2::SSHPacket* packet);
    bool ReadAttributes(SSH2::SSHPacket* packet, SSH2::SftpAttrib& attributes, DWORD requestId,
                        VReportMessageParams& error);
    bool MapOpenFlags(DWORD& flags, DWORD& access, DWORD pflags, VReportMessageParams& error);

    // Attribute requests.
    bool ProcessLstat(SSH2::SSHPacket* packet);
    bool ProcessFstat(SSH2::SSHPacket* packet);
    bool ProcessSetstat(SSH2::SSHPacket* packet);
    bool ProcessFsetstat(SSH2::SSHPacket* packet);
    bool ProcessStat(SSH2::SSHPacket* packet);
    bool StatPath(SSH2::SSHPacket* packet, bool noFollow);
    void LogAttributeChanges(const SSH2::SftpAttrib& attributes, const VString& path);

    // Directory requests.
    bool ProcessOpendir(SSH2::SSHPacket* packet);
    bool ProcessReaddir(SSH2::SSHPacket* packet);
    void ProcessReadDirectoryChanges(SSH2::SSHPacket* data, DWORD requestId);

    // Name requests.
    bool ProcessRemove(SSH2::SSHPacket* packet);
    bool RemovePath(SSH2::SSHPacket* packet, bool directory);
    bool ProcessMkdir(SSH2::SSHPacket* packet);
    bool ProcessRmdir(SSH2::SSHPacket* packet);
    bool ProcessRealpath(SSH2::SSHPacket* packet);
    // After a failed look-up of a path whose last component is missing: the path in its canonical form when its
    // folder exists, which the caller answers with in place of the error.
    bool CanonicalNewName(VString& path);
    bool ProcessRename(SSH2::SSHPacket* packet);
    bool RenamePaths(SSH2::SSHPacket* packet, DWORD requestId);
    bool ProcessReadlink(SSH2::SSHPacket* packet);
    bool ProcessSymlink(SSH2::SSHPacket* packet);
    bool ProcessLink(SSH2::SSHPacket* packet);
    void LinkPaths(DWORD requestId, const VString& link, const VString& existing, bool symbolic);

    // Extension requests.
    bool ProcessExtended(SSH2::SSHPacket* packet);
    void ProcessSpaceAvailable(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessStatvfs(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessSu(SSH2::SSHPacket* data, DWORD requestId);
    // Answers the su with the user logged on (its reference taken over) or null and the error.
    void SuEnded(DWORD requestId, const std::u16string& name, IUser* user, VReportMessageParams error);
    void ProcessTextSeek(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessVendorId(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessVersionSelect(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessHomeDirectory(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessCopyFile(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessGetTempFolder(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessMakeTempFolder(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessCheckFileHandle(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessCheckFileName(SSH2::SSHPacket* data, DWORD requestId);
    void ProcessGetVolumeInformation(SSH2::SSHPacket* data, DWORD requestId);
    void CheckFile(DWORD requestId, IFileHandle* handle, const VString& algorithms, ULONGLONG start,
                   ULONGLONG length, DWORD blockSize);

    static const PacketHandler* PacketTable();

    bool m_initialized = false;
    DWORD m_protocolVersion = 0;
    DWORD m_featureVersion = 0;
    IClientSession* m_clientSession = nullptr;
    IUser* m_user = nullptr;
    VList<IUser*> m_suStack;
    SSH2::IPacketChannel* m_packetChannel = nullptr;
    VirtualFileSystem* m_fileSystem = nullptr;
    VArray<SftpHandle*> m_handles {32};
    // The places this session's handles hold, charged to the account that logged on (whatever su) in the
    // descriptor budget, and the indexes of its watched directories.
    size_t m_openHandles = 0;
    std::unordered_set<size_t> m_watchedHandles;

    // The WRITE being streamed.
    IFileHandle* m_streamHandle = nullptr;
    DWORD m_streamRequestId = 0;
    DWORD m_streamLength = 0;
    DWORD m_streamReceived = 0;
    DWORD m_streamStatus = 0;
    ULONGLONG m_streamOffset = 0;

    const SftpStatusRow* m_statusTable = nullptr;
    VUnicodeString m_clientVendorName;
    VUnicodeString m_clientProductName;
    VUnicodeString m_clientProductVersion;
    ULONGLONG m_clientBuildNumber = 0;
    DWORD m_remoteCapabilities = 0;
    VCriticalSection* m_lock;
    VList<SSH2::SSHPacket*> m_pending;
    bool m_ready = false;
    // The queued requests are being handled: the environment is there.
    bool m_releasing = false;
    // A request (su) holds those after it until its answer; and the queue is being replayed on some thread.
    bool m_held = false;
    bool m_replaying = false;
    std::atomic<bool> m_ended {false};
    DWORD m_longNameFlags = 6;
    // Failed su logons on this channel; past the limit su is refused without a logon.
    DWORD m_suFailures = 0;
};

// The owner and group names of one listing: its entries mostly share them, and each look-up of an account by its
// SID reads the system's account files.
class ListingAccountNames
{
public:
    std::u16string NameOf(const SSH2::SftpSecurityIdentifier& identifier);

private:
    std::map<std::vector<BYTE>, std::u16string> m_names;
};

// The long name of a READDIR entry below version 4; the names of its owner and group come from `names` when given.
VUnicodeString FormatLongName(const VUnicodeString& name, const SSH2::SftpAttrib& attributes, DWORD flags,
                              ListingAccountNames* names = nullptr);
VUnicodeString FormatPermissionsColumn(const SSH2::SftpAttrib& attributes);
VUnicodeString FormatLongNameDate(const SSH2::SftpAttrib& attributes, DWORD flags);
// The version a session speaks: the client's, capped by the "Preferred Sftp Version" setting (0 meaning 6,
// values outside 3 to 6 brought into that range).
DWORD SftpChooseVersion(DWORD preferred, DWORD clientVersion);
