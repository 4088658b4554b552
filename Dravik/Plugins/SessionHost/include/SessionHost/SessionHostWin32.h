#pragma once
// The object of one "session" channel: its requests ("pty-req", "shell", "exec", "subsystem", "window-change",
// "env", agent forwarding, "no-stderr"), the start of the user's program with its environment, the pipes between
// the program and the channel, and "exit-status" and close. Everything that touches the members runs under the
// connection's lock, which the object takes from the packet pump.
//
// The channel's parts live in files of their own, all on this one object:
//   SessionHostWin32.cpp   creation, channel events, requests, key restrictions, messages
//   SessionStart.cpp       access, run-as, command words, program search and process creation
//   SessionEnvironment.cpp the program's variables and the user-environment callback
//   SessionPipes.cpp       the pipes, output and input relay, message of the day, exit status and close
//   TerminalInput.cpp      client bytes to console input records on a pseudo-terminal; the mouse mode
//   AgentForwarding.cpp    the agent request, its pipe listener, accepted connections and agent channels

#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"
#include "IO/IBuffer.h"
#include "IO/IReportMessageParams.h"
#include "IO/ISocket.h"
#include "IO/VNamedPipe.h"
#include "IO/VReportMessageParams.h"
#include "SSH2/IChannel.h"
#include "SSH2/TcpChannel.h"
#include "Server/Logon/IUser.h"
#include "SessionHost/TerminalOutput.h"

#include "Win32/Types.h"

#include <deque>
#include <map>
#include <vector>

namespace SSH2
{
class IPacketPump;
class SSHPacket;
struct ITransportSink;
}
class AnsiInputTranslator;
class VListenSocket;
class VSecurityDescriptor;
struct IClientSession;
struct IInternetAddress;
struct ISynchObject;

// The result of a request handler.
enum class RequestOutcome
{
    // Answered with SSH_MSG_CHANNEL_SUCCESS when the client wants a reply.
    Success = 0,
    // Answered with SSH_MSG_CHANNEL_FAILURE when the client wants a reply.
    Failure = 1,
    // Answered later, by the program start or by the subsystem that took the channel.
    Deferred = 2,
    // Only between the subsystem helpers: the name is not theirs.
    NotConfigured = 3,
};

// The program's pipes; the index is also the context of every pipe operation.
enum PipeIndex : DWORD
{
    PipeInput = 0,
    PipeOutput = 1,
    PipeErrors = 2,
    PipeBypass = 3,
    PipeCount = 4,
};

// The access rights of "Access Control" that starting a program asks for.
enum : DWORD
{
    AccessRightShell = 2,
    AccessRightRemoteExecution = 32,
};

// Log topics of the channel's lines.
enum : int
{
    SessionTopicDebug = 3,
    SessionTopicConnection = 100,
};

// The faces the channel object shows: WireCore's channel sink, the agent channels' sink and the agent listener's
// receiver, the user-environment callback and the pipes' sink.
struct SessionHostFaces : SSH2::IChannelSink,
                          SSH2::ITcpChannelSink,
                          IListenSocketSink,
                          IUserEnvironmentSink,
                          INamedPipeSink
{
};

class SessionHostWin32 : public VUnknown<SessionHostFaces>
{
public:
    // The factory of the "session" channel type: null when the object cannot be made, or when the connection
    // has its most session channels open or the account its share of descriptors (the client is told why).
    static SSH2::IChannelSink* Create(SSH2::ITransportSink* transport, SSH2::IPacketPump* pump,
                                      SSH2::IChannel* channel);

    // charge: the channel's descriptors taken for the account, which the channel holds for its life.
    SessionHostWin32(IClientSession* session, SSH2::IPacketPump* pump, SSH2::IChannel* channel,
                     IUnknown* charge = nullptr);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    void DeleteThis() override;

    // SSH2::IChannelSink
    void OnWindowAdjust() override;
    void OnData(const BYTE* data, DWORD length, ULONG_PTR context) override;
    void OnExtendedData(DWORD type, const BYTE* data, DWORD length) override;
    void OnEof() override;
    void OnOpen() override;
    void OnOpenConfirmation() override;
    void OnOpenFailure(DWORD reason, const std::string& description) override;
    void OnClose(DWORD messageId) override;
    void OnRequest(const char* name, bool wantReply, SSH2::SSHPacket* packet) override;
    void OnRequestSuccess() override;
    void OnRequestFailure() override;
    const char* GetName() override;
    std::string GetChannelType() override;

    // SSH2::ITcpChannelSink: agent channels (AgentForwarding.cpp, apart from the two that do nothing here).
    void OnOpenRequest(SSH2::ITcpChannel* channel) override;
    void OnConnectFailure(SSH2::ITcpChannel* channel, DWORD winsockError, IReportMessageParams** out) override;
    void OnOpenFailure(SSH2::ITcpChannel* channel, DWORD reasonMessageId, const char* detail, DWORD unused) override;

    // IListenSocketSink: a program connected to the agent pipe (AgentForwarding.cpp).
    void OnAccept(void* context, DWORD error, ISocket* accepted, IInternetAddress* local,
                  IInternetAddress* remote) override;

    // IUserEnvironmentSink (SessionEnvironment.cpp)
    void OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD value) override;

    // INamedPipeSink (SessionPipes.cpp)
    void OnRead(void* context, DWORD error, IBuffer* buffer) override;
    void OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override;
    void OnAccept(void* context, DWORD error) override;

    // Requests (SessionHostWin32.cpp); the agent request is AgentForwarding.cpp's.
    RequestOutcome OnPtyRequest(SSH2::SSHPacket* packet);
    RequestOutcome OnShellRequest(bool wantReply);
    RequestOutcome OnExecRequest(bool wantReply, SSH2::SSHPacket* packet);
    RequestOutcome OnSubsystemRequest(bool wantReply, SSH2::SSHPacket* packet);
    RequestOutcome OnWindowChange(SSH2::SSHPacket* packet);
    RequestOutcome OnEnvRequest(SSH2::SSHPacket* packet);
    RequestOutcome OnAgentRequest();
    RequestOutcome StartConfiguredSubsystem(bool wantReply, const std::string& name);
    RequestOutcome StartRegisteredSubsystem(bool wantReply, const std::string& name);

    // Replies and messages (SessionHostWin32.cpp).
    // Answers the request being handled, or with a start waiting for the environment, the request that began
    // it. The client reads replies in the order of its requests, so an answer waits for those of earlier ones.
    void ReplyToRequest(bool wantReply, bool success);
    // The message's text, as UTF-8, on the client's error stream.
    void SendMessageToClient(IReportMessageParams& message);
    RequestOutcome DenyByKey(const VString& what, bool tellClient);
    // Finishes a deferred request with a refusal: the message (unless its id is 0) to the client, a failure
    // reply, and the channel closes.
    void FailRequest(IReportMessageParams& message, bool wantReply);
    // A message of this plug-in with the session number as %1 ("%1!05d!").
    VReportMessageParams MakeMessage(DWORD messageId);
    void LogEvent(int topic, IReportMessageParams& message);
    // Logs 0xE1230002 with the call's name and the system's text for the error.
    void ReportCallError(const WCHAR* call, DWORD error);
    // A program or a subsystem runs, or a program start waits for the user's environment.
    bool IsRunning() const;

    // Program start (SessionStart.cpp).
    RequestOutcome StartProgram(bool wantReply, DWORD accessRight, bool allowCommandShell);
    void StartProcess(IReportMessageParams& loadResult, bool wantReply);
    // The program could not be started: the log names the command line, the client the program it asked for,
    // and the channel closes.
    void FailProgramStart(IReportMessageParams& reason, bool wantReply);
    DWORD ResolveProgramPath();
    DWORD SearchProgram();
    void BuildScraperCommand();
    void SplitCommand();
    void ReplaceProgram(const VUnicodeString& path, const VUnicodeString& arguments);
    VUnicodeString GetProgramText() const;
    // The account's login shell, which an empty "User Shell" stands for.
    static VUnicodeString GetLoginShell(IUser* user);

    // Environment (SessionEnvironment.cpp).
    void SetVariable(const WCHAR* name, const WCHAR* value);
    bool HasVariable(const WCHAR* name) const;

    // Pipes and relay (SessionPipes.cpp).
    VUnicodeString GetPipeName(DWORD index) const;
    // The pipe's full name ("\\.\pipe\" and the name).
    VUnicodeString GetPipePath(DWORD index) const;
    // A DACL granting GENERIC_ALL to LocalSystem, the service's account and the user: for every pipe of the
    // channel, the agent pipe included.
    bool BuildPipeSecurity(IUser* user, VSecurityDescriptor& descriptor);
    bool CreatePipe(DWORD index);
    bool CreateSessionPipes();
    void ClosePipe(DWORD index);
    bool IsTtyMode() const;
    void StartReading();
    void CloseChildHandles();
    void ClosePipes();
    // Gives the channel's descriptors back to its account (at its close, or its end if it never closed).
    void ReleaseCharges();
    // context: the client bytes the write stands for, granted back as window once the program has taken it.
    bool WriteToProgram(const void* data, DWORD length, DWORD context);
    void ConsumeWindow(DWORD bytes);
    // Sends what the client's window takes, posts the next read of each pipe whose buffer went whole, and ends the
    // channel once the program's output has ended and gone.
    void FlushOutput();
    // Output held back while a bypass client was connected joins the main queue.
    void ReleaseHeldOutput();
    // Sends "exit-status" and closes the channel; while the program still runs, once it has exited.
    void InitiateClose();
    void WaitForExit();
    void SendExitStatus();
    VString ReadMotd();
    void WriteTextRecord(IReportMessageParams& message);

    // Terminal input (TerminalInput.cpp): client bytes on a channel with a pseudo-terminal, and the mouse mode
    // from the user's environment once the program runs.
    void TranslateInput(const BYTE* data, DWORD length);
    void ApplyMouseMode();

    // Agent forwarding (AgentForwarding.cpp): the run-as user's programs get the agent pipe too.
    void UpdateAgentPipeSecurity(IUser* user);

    struct OutputItem
    {
        IBuffer* buffer;
        DWORD sent;
        bool extended;
        DWORD index;
        // The pipe's own buffer, read into again once the item has gone, when the item's bytes are a changed copy
        // of it (tty mode's line ends); null when the item's buffer is the pipe's.
        IBuffer* pipeBuffer = nullptr;

        void Release() const
        {
            buffer->Release();
            if (pipeBuffer != nullptr)
                pipeBuffer->Release();
        }
    };

    IClientSession* m_session;
    SSH2::IPacketPump* m_pump;
    SSH2::IChannel* m_channel;
    ISynchObject* m_lock;
    DWORD m_windowSize = 0;
    DWORD m_maximumPacket = 0;
    VListenSocket* m_agentListener = nullptr;
    DWORD m_consumed = 0;
    IUser* m_user = nullptr;
    IUserEnvironment* m_environment = nullptr;
    std::vector<VUnicodeString> m_variables;
    DWORD m_rows = 24;
    DWORD m_columns = 80;
    VString m_terminalType;
    AnsiInputTranslator* m_inputTranslator = nullptr;
    // The output modes of the last "pty-req", which a pipe's output takes in tty mode.
    TerminalOutputModes m_outputModes;
    // The program's output (its errors with it) takes the output modes on its way to the client.
    bool m_ttyOutput = false;
    VUnicodeString m_givenCommand;
    // The program is the shell of a "shell" request, a known POSIX shell with no arguments (not a command the
    // user's key names, nor one with the administrator's arguments): it takes -i in tty mode.
    bool m_interactiveShell = false;
    // The program is the account's own shell, which an empty "User Shell" stands for, started for a "shell"
    // request: it starts as a login shell, its name for itself its file's name after a "-" ("-bash").
    bool m_loginShell = false;
    VUnicodeString m_command;
    std::vector<VUnicodeString> m_commandWords;
    bool m_bypassConnected = false;
    std::deque<OutputItem> m_mainOutput;
    std::deque<OutputItem> m_heldOutput;
    VNamedPipe* m_pipes[PipeCount] = {};
    HANDLE m_childHandles[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    bool m_noStderr = false;
    HANDLE m_process = nullptr;
    HANDLE m_thread = nullptr;
    DWORD m_processId = 0;
    DWORD m_threadId = 0;
    SSH2::IChannelSink* m_subsystemSink = nullptr;
    bool m_closing = false;
    bool m_endSessionProcesses = true;
    LONG volatile m_writesInFlight = 0;
    bool m_endOfInput = false;
    // The agent pipe's address (a VAddressNamedPipe), with a reference.
    IInternetAddress* m_agentAddress = nullptr;
    // The descriptors taken for the channel and for its agent pipe (DescriptorCharge), until the channel closes.
    IUnknown* m_charge = nullptr;
    IUnknown* m_agentCharge = nullptr;
    // Set from the start of a program until its process exists or the start failed, so that a second start
    // request in that time is refused like one while the program runs.
    bool m_startPending = false;
    // A thread waits for the program's exit to close the channel.
    bool m_waitingForExit = false;
    // Replies in request order: every request that wants one gets the next number; answers ready before an
    // earlier request's wait until it is answered.
    ULONGLONG m_nextRequestNumber = 0;
    ULONGLONG m_nextReplyNumber = 0;
    ULONGLONG m_replyNumber = 0;
    ULONGLONG m_startRequestNumber = 0;
    std::map<ULONGLONG, bool> m_readyReplies;
    // This side's channel number, part of the pipe names.
    DWORD m_localChannelId = 0;

protected:
    ~SessionHostWin32() override;
};
