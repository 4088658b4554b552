#pragma once
// The "scp" command of one session channel: the object takes the channel over from the session channel object and
// speaks the scp protocol over its data stream, receiving files and trees (-t, sink) or sending them (-f, source)
// through the session's virtual file system. Start-up (rights, options, user environment, file system, wildcards,
// target) and the byte-stream plumbing (window, output, status bytes, error lines, exit status) are here; the
// sink's records are in ScpSink.cpp, the source's in ScpSource.cpp.

#include "ScpRecords.h"

#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"
#include "SSH2/IChannel.h"
#include "SSH2/SftpAttrib.h"
#include "Server/Logon/IUser.h"
#include "SessionHost/ChannelTakeover.h"
#include "Vfs/IVirtualFileSystemConfig.h"

#include "Win32/Types.h"

#include <string>
#include <vector>

class SftpFileHandle;
class SftpHandle;
class VirtualFileSystem;
struct IClientSession;
struct IDirectoryHandle;
struct ISynchObject;

namespace SSH2
{
class IPacketPump;
}

namespace Interface
{
struct ScpHost : SSH2::IChannelSink, IVirtualFileSystemConfig, IUserEnvironmentSink
{
};
}

// The types of an item's attributes that the transfer tells apart.
constexpr BYTE kScpTypeFile = 1;
constexpr BYTE kScpTypeDirectory = 2;
// The attributes a look-up asks for: size, permissions, access and modification time (the type always comes).
constexpr DWORD kScpAttributeFlags = 0x2D;

class ScpHost final : public ChannelTakeover<VUnknown<Interface::ScpHost>>
{
public:
    // The "scp" exec factory: the channel's new sink with one reference (the exec request is answered at once).
    static SSH2::IChannelSink* Create(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply,
                                      const WCHAR* command);

    ScpHost(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply, const WCHAR* command);

    // SSH2::IChannelSink
    void OnWindowAdjust() override;
    void OnData(const BYTE* data, DWORD length, ULONG_PTR context) override;
    void OnExtendedData(DWORD type, const BYTE* data, DWORD length) override;
    void OnEof() override;
    void OnClose(DWORD messageId) override;
    const char* GetName() override;
    std::string GetChannelType() override;

    // IVirtualFileSystemConfig
    bool GetUser(IUser** user) override;
    IClientSession* GetClientSession() override;
    CorvaneConfig* GetConfiguration() override;
    void LogEvent(VLogEvent* event) override;

    // IUserEnvironmentSink: the second start-up step.
    void OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD value) override;
    void DeleteThis() override;

private:
    enum State : int
    {
        None = 0,
        SinkStarting = 1,
        SinkAwaitRecord = 2,
        SinkReceivingData = 3,
        SinkAwaitStatus = 4,
        Failed = 5,
        Finished = 6,
        SourceAwaitAck = 7,
        SourceAwaitTimesAck = 8,
        SourceAwaitFileAck = 9,
        SourceSendingData = 10,
    };

    struct DirectoryRecord
    {
        std::string path;
        DWORD modifyTime;
        DWORD accessTime;
        DWORD mode;
        // The target and its type before the directory opened, which its end restores.
        std::string outerTarget;
        BYTE outerTargetType;
        // The transfer made the folder (it did not exist before).
        bool created;
    };

    ~ScpHost() override;

    // Start-up.
    void ParseCommandLine(const std::string& commandLine);
    void ExpandHome();
    void ExpandWildcards();
    void StartTransfer();

    // Input: the bytes of one data message from the position on, each step by the current state's handler.
    void HandleInput(const BYTE* data, DWORD length, ULONG_PTR context);
    // Collects the line up to byte 10; true when it is complete (the 10 is consumed, not kept).
    bool ReadLine(const BYTE* data, DWORD length, DWORD& position);
    // Reads the client's status byte and, for a warning or a fatal error, its line. True when the caller may go
    // on: result is then 0 (the line is incomplete: nothing yet), 1 (OK) or 2 (a warning, reported).
    bool ReadStatus(int& result, const BYTE* data, DWORD length, DWORD& position);

    // Output.
    void SendBytes(const void* data, size_t count);
    void SendText(const std::string& text) { SendBytes(text.data(), text.size()); }
    void SendAck();
    void Flush();
    // Exit status, end of file and close, after whatever output still waits for the client's window.
    void Finish();
    void SendExitStatus();
    // After a fatal error: the failure's exit status, then the close.
    void CloseFailed();

    // A message of this plug-in with the session number as its first insert.
    VReportMessageParams NewMessage(DWORD messageId);
    // Logs the message, sends its line (byte 1 for a warning, 2 when fatal) and sets the exit status; fatal stops
    // the transfer.
    void ReportError(VReportMessageParams& message, bool fatal);
    // The message with a UTF-8 path and the error's text (one line) as its next inserts.
    void ReportPathError(DWORD messageId, const std::string& path, VReportMessageParams& error, bool fatal);
    void LogMessage(VReportMessageParams& message);

    // Files and directories of the transfer.
    void CloseOpenFile();
    void AbortOpenFile();
    void CloseDirectories();
    // Ends a listing's work and lets go of it; null is nothing.
    void ReleaseDirectory(IDirectoryHandle* directory);

    // Sink mode (ScpSink.cpp).
    void HandleRecord();
    void ReceiveFile(const ScpHeader& header);
    void ReceiveDirectory(const ScpHeader& header);
    void EndDirectory();
    void ReceiveFileData(const BYTE* data, DWORD length, DWORD& position, ULONG_PTR context);
    void CompleteReceivedFile();
    void ReportMalformed();

    // Source mode (ScpSource.cpp).
    void SendNextItem();
    bool NextName();
    bool NextEntry();
    void SendHeader();
    void SendFileData();

    SSH2::IPacketPump* m_pump;
    ISynchObject* m_lock;
    IClientSession* m_session = nullptr;
    IUser* m_user = nullptr;
    IUserEnvironment* m_environment = nullptr;
    SSH2::IChannel* m_channel;
    VirtualFileSystem* m_fileSystem;

    bool m_preserveTimes = false;
    bool m_targetIsDirectory = false;
    bool m_recursive = false;
    bool m_exitStatusSent = false;
    std::vector<std::string> m_names;
    size_t m_nextName = 0;
    State m_state = None;
    std::string m_line;
    SSH2::SftpAttrib m_itemAttributes {6};
    SSH2::SftpAttrib m_targetAttributes {6};
    std::string m_directoryPath;
    DWORD m_modifyTime = 0;
    DWORD m_accessTime = 0;
    DWORD m_mode = 0;
    std::vector<DirectoryRecord> m_directoryStack;
    ULONGLONG m_fileSize = 0;
    ULONGLONG m_fileOffset = 0;
    SftpFileHandle* m_openFile = nullptr;
    IDirectoryHandle* m_openDirectory = nullptr;
    std::vector<IDirectoryHandle*> m_parentDirectories;
    std::string m_currentPath;
    int m_pendingStatus = 0;
    DWORD m_windowOwed = 0;
    DWORD m_exitStatus = 0;
    std::string m_output;
    bool m_ackSeen = false;
    int m_ackResult = 0;

    // Start-up has run to its end: input that came before it waits in m_earlyInput.
    bool m_ready = false;
    std::string m_earlyInput;
    // The transfer is over; the exit status, end of file and close go out once the output has left.
    bool m_finishing = false;
    // The file being transferred could not be written or read: the first error, reported after its bytes.
    bool m_transferFailed = false;
    VReportMessageParams m_transferError;
};
