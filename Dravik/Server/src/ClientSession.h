#pragma once
// One client connection over WireCore: the server transport it owns and configures, the transport's events,
// the re-key and keep-alive timers, bandwidth limiting, byte counts and channel list, and the disconnects; then
// the service's binding of the connection to its slot in the session manager and to its Windows user.

#include "CommonClientSession.h"

#include "IO/ISocket.h"
#include "SSH2/ITransport.h"
#include "SSH2/ITransportSink.h"
#include "SSH2/TcpChannel.h"

#include <atomic>
#include <string>
#include <vector>

class VListenSocket;

namespace Interface
{
class ClientSession : public CommonClientSession,
                      public SSH2::ITransportConfig,
                      public SSH2::IGssapiControl,
                      public SSH2::ITransportSink,
                      public SSH2::ITcpChannelSink,
                      public SSH2::IUnsupportedChannelSink,
                      public SSH2::IRefusedTextSink,
                      public IListenSocketSink,
                      public IAuthenticationRequestSink
{
};
}

class ClientSession : public Interface::ClientSession
{
public:
    ClientSession();

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IClientSession, the transport's part.
    VUnicodeString& GetProtocols(VUnicodeString& out) override;
    void Start(DWORD unused, ISocket* socket, IInternetAddress* local, IInternetAddress* remote) override;
    void ApplyTransportSettings() override;
    void DisconnectOnAuthenticationTimeout(DWORD unused, const VReportMessageParams& message) override;
    void DisconnectOnIdleTimeout(DWORD unused, const VReportMessageParams& message) override;
    DWORD GetIdleSeconds() override;
    FILETIME* GetConnectTime(FILETIME* out) override;
    void DisconnectWithReason(DWORD reason, const VReportMessageParams& message) override;
    void Kill() override;
    ULONGLONG GetBytesSent() override;
    ULONGLONG GetBytesReceived() override;
    void SetTransportDebugLevel(DWORD level) override;
    void CheckLocationFilter() override;
    void Close() override;
    void StopTimers() override;
    void DeleteThis() override;

    void OnTimer(IUnknown* entry, void* context) override;

    // ITransportConfig: every value from the server's record in force.
    void Reserved1(DWORD, DWORD) override;
    void Reserved2(DWORD) override;
    void GetKexMethods(IString* out) override;
    void Reserved4(DWORD) override;
    void Reserved5() override;
    void GetCiphers(IString* clientToServer, IString* serverToClient) override;
    void GetMacs(IString* clientToServer, IString* serverToClient) override;
    void GetCompressions(IString* clientToServer, IString* serverToClient, int* level) override;
    DWORD Reserved9() override;
    bool Reserved10() override;

    // IGssapiControl.
    int GetMode() override;
    void GetLibrary(IString* out) override;
    bool GetServicePrincipalName(IString* out) override;

    // ITransportSink.
    void OnTransportReady() override;
    void OnDebugMessage(IReportMessageParams* text, unsigned flags) override;
    void OnActivity(int kind) override;

    // ITcpChannelSink: the client's "direct-tcpip" opens, and the channels of remote forwards.
    void OnOpenRequest(SSH2::ITcpChannel* channel) override;
    void OnConnectFailure(SSH2::ITcpChannel* channel, DWORD winsockError, IReportMessageParams** out) override;
    void OnOpenFailure(SSH2::ITcpChannel* channel, DWORD reasonMessageId, const char* detail, DWORD unused) override;
    void OnUnsupportedChannel(std::string_view channelType) override;
    void OnTextHoldingNul(std::string_view request, std::string_view text) override;
    // IListenSocketSink: connections to a remote forward's listener.
    void OnAccept(void* context, DWORD error, ISocket* accepted, IInternetAddress* local,
                  IInternetAddress* remote) override;
    // IHostnameResolverSink: the session's own look-ups and those of direct-tcpip channels.
    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override;

    // "tcpip-forward" and "cancel-tcpip-forward" of this connection.
    void StartRemoteForward(SSH2::SSHPacket* packet, bool wantReply);
    void CancelRemoteForward(SSH2::SSHPacket* packet, bool wantReply);

    // How far the client has come towards a logon, as the choice of a connection to end when too many are
    // logging on sees it. Read without the lock.
    enum class Stage
    {
        // Connection filters and look-ups; the transport has not started.
        Admission,
        // The transport runs and the client has sent nothing whole.
        Silent,
        // Its identification line has come, and the server has not yet replied to its key exchange.
        Identified,
        // The server's reply of the first key exchange has been sent and the client's NEWKEYS has not come: the
        // client checks the host key, and may be asking its user whether to trust it.
        AtHostKey,
        // A key exchange has completed, less than kServiceRequestSeconds ago, and the client has not yet asked for
        // the user-authentication service.
        KeysExchanged,
        // As KeysExchanged, for kServiceRequestSeconds or more: a client sends its service request as soon as its
        // NEWKEYS is out, with no round trip and nobody to ask in between (a host key is confirmed before
        // NEWKEYS), so even a slow client on a loaded machine, or a script that does a little work between its key
        // exchange and its logon, asks well within the time. One that has not may have cost its maker nothing
        // but fixed bytes: the exchange's keys are needed for the first message after it, not for the exchange.
        Stalled,
        // It has asked for the user-authentication service, which it can only do with the exchange's keys, less
        // than kPersonSeconds ago, and has not yet tried to log on.
        AtService,
        // As AtService, for kPersonSeconds or more: a client tries a method (if only "none") as soon as the service
        // is granted, or after asking a person for a name, which takes a person less.
        IdleAtService,
        // It has tried to log on: it may be a person at a prompt. It is silent while it sends the service nothing
        // (a request or an answer to a prompt).
        LoggingOn,
        // As LoggingOn, silent for kPersonSeconds or more: a person at a prompt answers sooner.
        SilentLoggingOn,
    };
    static constexpr ULONGLONG kServiceRequestSeconds = 5;
    // What a person may take at a prompt before the client goes on: confirming a host key (AtHostKey), typing a
    // name (AtService), a password or another answer (LoggingOn).
    static constexpr ULONGLONG kPersonSeconds = 30;
    // The stage at the time given (GetTickCount64), at which KeysExchanged may have become Stalled, AtService
    // IdleAtService and LoggingOn SilentLoggingOn.
    Stage GetStage(ULONGLONG now) const;
    // Whether a connection of the stage GetStage answered for the time given has stalled where no client waits, or
    // where a person would have gone on by then: Stalled and IdleAtService; Silent for kServiceRequestSeconds;
    // Identified and AtHostKey for kPersonSeconds.
    bool IsStalled(Stage stage, ULONGLONG now) const;
    // How long the connection has been at its stage at the time given, in milliseconds.
    ULONGLONG GetStageMilliseconds(ULONGLONG now) const;
    // How long the client has sent the user-authentication service nothing at the time given, in milliseconds; 0
    // before its first message to it.
    ULONGLONG GetSilentMilliseconds(ULONGLONG now) const;
    // IAuthenticationRequestSink: the client has sent the user-authentication service a message.
    void OnAuthenticationMessage(bool request) override;
    // Why the connection was chosen to be ended for a newer one, for its closing line: its source, how many
    // connections logging on the source had, whether that was the most of any source, and its stage then. Set
    // before EndToMakeRoom.
    void NoteRoomReason(const VUnicodeString& source, DWORD sourceCount, bool most, Stage stage);
    // Ends the connection at once for a newer one; its closing line says why.
    void EndToMakeRoom();
    // Ends the connection at an administrator's request (the control pipe's disconnect), which its last line says.
    void EndByAdministrator();

protected:
    ~ClientSession() override;

    // Forwarding steps: the filter check and connect of a direct-tcpip target, the failure line and message,
    // the listener of a remote forward under the user's identity.
    void ConnectForwardChannel(SSH2::ITcpChannel* channel, const Result& host);
    void ReportForwardFailure(SSH2::ITcpChannel* channel, IReportMessageParams* error, VReportMessageParams& message);
    void BindRemoteForward(SSH2::ITransport* transport, SSH2::SSHPacket* packet, bool wantReply);
    // A remote forward's listener and the address as the client asked for it, which its connections are
    // announced with: clients find their forward by that text.
    struct RemoteListener
    {
        VListenSocket* socket;
        std::string requestedHost;
        // The listener's descriptors taken for the account (a DescriptorCharge), given back when it closes.
        IUnknown* charge;
    };
    static void CloseRemoteListeners(std::vector<RemoteListener>& listeners);
    // The transport, handed over by the session (under its lock).
    SSH2::ITransport* TakeTransportOwnership();

    void SendDisconnect(DWORD reason, const VReportMessageParams& message);
    // The end of the transport: listeners closed, timers stopped, the transport let go.
    void CleanUpAfterDisconnect();
    void LogDisconnect(IReportMessageParams* error, bool disconnectReceived);
    // The closing line of a connection ended to make room: which source, how many it had, and how far it was.
    void LogEndedForRoom();
    bool IsReady() const { return m_ready; }
    SSH2::ITransport* TakeTransport();
    SSH2::IPacketPump* TakePacketPump();

private:
    LONG volatile m_references;
    IUnknown* m_rekeyTimer;
    IUnknown* m_keepAliveTimer;
    SSH2::ITransport* m_transport;
    std::vector<RemoteListener> m_remoteListeners;
    bool m_ready;
    // Moves the stage on to at least the one given (a re-key never moves it back).
    void Advance(Stage stage);

    std::atomic<Stage> m_stage {Stage::Admission};
    // When the first key exchange completed, when the stage last moved on, and when the client last sent the
    // user-authentication service a message (GetTickCount64).
    std::atomic<ULONGLONG> m_keysExchangedAt {0};
    std::atomic<ULONGLONG> m_stageAt {0};
    std::atomic<ULONGLONG> m_heardAt {0};
    std::atomic<bool> m_endedToMakeRoom {false};
    std::atomic<bool> m_endedByAdministrator {false};
    // Why it was ended to make room (NoteRoomReason); read once m_endedToMakeRoom is seen set.
    VUnicodeString m_roomSource;
    DWORD m_roomSourceCount = 0;
    bool m_roomSourceMost = true;
    Stage m_roomStage = Stage::Silent;
};

class ClientSessionWin32 final : public ClientSession
{
public:
    explicit ClientSessionWin32(DWORD slot);

    void OnClosed() override;
    const WCHAR* GetLogonSourceName() override;
    void OnUserAuthenticated() override;
    void OnDisconnected(IReportMessageParams* error, bool disconnectReceived) override;

private:
    DWORD m_slot;
};

// A new session for a slot of the session manager, or null.
IClientSession* CreateClientSession(DWORD slot);
