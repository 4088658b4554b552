// The session's part in TCP forwarding: the checks and connects of "direct-tcpip" channels, and the listeners of
// remote forwards with the channels they open to the client.
#include "ClientSession.h"
#include "PortForwarding.h"

#include "HostnameResult.h"
#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/DescriptorBudget.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/UserImpersonation.h"

#include "Config/ConnectionFilterList.h"
#include "Config/CorvaneConfig.h"
#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"
#include "IO/ProcessHooks.h"
#include "IO/SocketErrors.h"
#include "IO/VListenSocket.h"
#include "IO/VLogEvent.h"
#include "IO/VReportMessageRouter.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/WireCore.h"
#include "Win32/Text.h"

#include <cstring>
#include <string>

namespace
{
// Two separate bits, so the access control can grant direct-tcpip opens and remote forwards
// independently of each other.
constexpr DWORD kRightPortForward = 0x8;
constexpr DWORD kRightRemoteForward = 0x10;

// Reads the forwarding limits from the configuration in force at the call, so a changed setting
// reaches channels set up after it. Both directions use it: channels the client opens and those
// opened for connections to a remote forward's listener.
void ApplyChannelSettings(SSH2::ITcpChannel* channel)
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    channel->SetReceiveWindow(config->m_portForwardReceiveWindow.GetValue());
    channel->SetMaxPacket(config->m_portForwardMaxPacket.GetValue());
    channel->SetBufferCount(config->m_portForwardBufferCount.GetValue());
    channel->SetBufferSize(config->m_portForwardBufferSize.GetValue());
}

// Checks the right against the configuration's access control at each request rather than once at
// logon. A session without a user has no forwarding right. The reference GetUser hands out is
// released once the answer has been copied into a local.
bool UserHasRight(IClientSession* session, DWORD right)
{
    IUser* user = nullptr;
    if (!session->GetUser(&user) || user == nullptr)
        return false;
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    const bool allowed =
        user->IsAccessAllowed(const_cast<VSecurityDescriptor&>(config->m_accessControl.GetValue()), right);
    user->Release();
    return allowed;
}

// The host is text the client chose, so it passes through ClientTextForLog before it reaches a log
// line or a refusal message. A null host is shown as an empty one.
VUnicodeString TargetText(SSH2::ITcpChannel* channel)
{
    USHORT port = 0;
    const char* host = channel->GetTarget(&port);
    return FormatHostAndPort(ClientTextForLog(host != nullptr ? host : ""), port);
}

// A line of the session about forwarding, with the user's name.
void LogForward(int topic, VReportMessageParams& message, IClientSession* session)
{
    LogServerMessage(topic, message, session);
}
}

// Makes the sink for a direct-tcpip channel the client opens. The descriptors are charged to the
// account before the channel object exists, so an account at its limit costs no further setup.
// Null means no sink was made, either because the transport's sink is not a ClientSession, the
// charge was refused or the channel could not be created.
SSH2::IChannelSink* OnDirectTcpipChannel(SSH2::ITransportSink* transportSink, SSH2::IPacketPump* pump,
                                         SSH2::IChannel* channel)
{
    auto* session = dynamic_cast<ClientSession*>(transportSink);
    if (session == nullptr)
        return nullptr;
    DescriptorCharge* charge = DescriptorCharge::TakeForOpen(session, DescriptorUse::ForwardChannel, channel);
    if (charge == nullptr)
        return nullptr;
    SSH2::ITcpChannel* tcp = SSH2::CreateTcpChannel(transportSink, pump, nullptr, channel);
    if (tcp != nullptr)
    {
        tcp->HoldUntilClosed(charge);
        ApplyChannelSettings(tcp);
    }
    // Drops only the local reference: HoldUntilClosed ties the charge to the channel's life. When
    // no channel was created this is what gives the charge back.
    charge->Release();
    return dynamic_cast<SSH2::IChannelSink*>(tcp);
}

// A request cut short is read as fields that are missing, which the request answers with a failure; outside the
// guard a short read would end the whole connection as a malformed packet.
void OnTcpipForwardRequest(SSH2::ITransportSink* transportSink, SSH2::SSHPacket* packet, bool wantReply)
{
    SSH2::PacketExceptionController guard(packet);
    if (auto* session = dynamic_cast<ClientSession*>(transportSink))
        session->StartRemoteForward(packet, wantReply);
}

void OnCancelTcpipForwardRequest(SSH2::ITransportSink* transportSink, SSH2::SSHPacket* packet, bool wantReply)
{
    // With the guard, a cut-short request leaves CancelRemoteForward without an address, and it
    // answers with a failure.
    SSH2::PacketExceptionController guard(packet);
    if (auto* session = dynamic_cast<ClientSession*>(transportSink))
        session->CancelRemoteForward(packet, wantReply);
}

// Decides how a direct-tcpip target gets its address. The right is checked first, so a user
// without it causes no look-up. A host that converts directly to an address goes straight to
// ConnectForwardChannel; any other goes to the resolver and continues in OnHostname.
void ClientSession::OnOpenRequest(SSH2::ITcpChannel* channel)
{
    if (!UserHasRight(this, kRightPortForward))
    {
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_PORT_FORWARD_DENIED, this);
        LogForward(TopicWarning, message, this);
        channel->Refuse(&message, 1);
        return;
    }
    USHORT port = 0;
    const std::string host = channel->GetTarget(&port);
    if (IInternetAddress* address = CreateInternetAddressFromHost(host.c_str(), port))
    {
        Result target;
        target.addresses.AddTail(address);
        ConnectForwardChannel(channel, target);
        return;
    }
    // This reference keeps the channel alive while the look-up is pending; OnHostname releases it.
    channel->AddRef();
    GetDravik()->GetHostnameResolver()->Resolve(this, channel, host.c_str(), port, 0x8000, 6);
}

// Receives the answers to forward and reverse look-ups alike. The context tells them apart: null
// is a look-up of the session itself, anything else is the channel that waits for the answer.
void ClientSession::OnHostname(void* context, IReportMessageParams* error, const Result& result)
{
    if (context == nullptr)
    {
        CommonClientSession::OnHostname(context, error, result);
        return;
    }
    auto* channel = static_cast<SSH2::ITcpChannel*>(context);
    // An error object whose message id is 0 counts as success.
    if (error != nullptr && error->GetMessageId() != 0)
    {
        VReportMessageParams message;
        ReportForwardFailure(channel, error, message);
        channel->Refuse(&message, 1);
    }
    else
        ConnectForwardChannel(channel, result);
    // Balances the AddRef made before the look-up. If ConnectForwardChannel has just started a
    // reverse look-up, it took a reference of its own, so the channel outlives this one.
    channel->Release();
}

// Applies the port forwarding filters to the target and, if they allow it, starts the connect. It
// can run twice for one channel: when a filter needs a hostname, the first run only starts a
// reverse look-up, and OnHostname calls it again with that result.
void ClientSession::ConnectForwardChannel(SSH2::ITcpChannel* channel, const Result& host)
{
    USHORT port = 0;
    channel->GetTarget(&port);
    std::shared_ptr<ConnectionFilterList> filters = GetPortForwardFilters();
    int index = -1;
    // Without a filter list the target is denied, not let through.
    const int verdict = filters != nullptr ? filters->Check(host, port, &index) : ConnectionFilterList::Denied;
    IInternetAddress* first = nullptr;
    // Only the first address is connected to, though the filters are given the whole result. The
    // pointer is borrowed from the result and is not released here.
    ForEachAddress(host, [&](IInternetAddress* address) {
        if (first == nullptr)
            first = address;
    });
    if (verdict == ConnectionFilterList::HostnameNeeded && first != nullptr)
    {
        channel->AddRef();
        GetDravik()->GetHostnameResolver()->ReverseResolve(this, channel, first, 0x8000);
        return;
    }
    if (verdict != ConnectionFilterList::Allowed || first == nullptr)
    {
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_PORT_FORWARD_FILTERED, this);
        message.AddString(TargetText(channel));
        // The log counts filters from 1: index 2 is written as 3. With no filter list, index stays
        // -1 and 0 is written.
        message.AddFormatted(u"%1!d!", static_cast<DWORD>(index + 1));
        LogForward(TopicForward, message, this);
        channel->Refuse(&message, 1);
        return;
    }
    VReportMessageParams starting = MakeSessionMessage(MSG_SERVER_PORT_FORWARD_STARTING, this);
    starting.AddString(TargetText(channel));
    LogForward(TopicForward, starting, this);
    first->SetPort(port);
    ISocket* socket = CreateCompletionPortSocket();
    if (socket == nullptr)
    {
        VReportMessageParams error(ERROR_NOT_ENOUGH_MEMORY);
        VReportMessageParams message;
        ReportForwardFailure(channel, &error, message);
        channel->Refuse(&message, 1);
        return;
    }
    socket->Create(first);
    // Keeps processes the server starts from inheriting the socket, which would hold the
    // connection open after the channel has closed it.
    socket->EnableInheritance(false);
    // The channel gets the socket and is told of the connect before Connect is issued, so that a
    // completion arriving at once finds it prepared.
    channel->SetSocket(socket);
    channel->BeginConnect();
    socket->Connect(nullptr, first);
    socket->Release();
}

// Logs the failure and leaves the same message in the caller's parameter, so the client's refusal
// and the log line have the same text.
void ClientSession::ReportForwardFailure(SSH2::ITcpChannel* channel, IReportMessageParams* error,
                                         VReportMessageParams& message)
{
    message = MakeSessionMessage(MSG_SERVER_PORT_FORWARD_FAILED, this);
    message.AddString(TargetText(channel));
    message.AddString(error->GetTextOneLine());
    LogForward(TopicForward, message, this);
}

// Builds the message on the heap because it outlives this call: it is handed to the caller through
// out. The socket error itself is needed only while its text is copied in.
void ClientSession::OnConnectFailure(SSH2::ITcpChannel* channel, DWORD winsockError, IReportMessageParams** out)
{
    auto* message = new VReportMessageParams();
    VReportMessageParams error;
    VGetSocketErrorMessage(error, winsockError, "unspecified", 0);
    ReportForwardFailure(channel, &error, *message);
    *out = message;
}

// Logs that the client refused a channel opened for a connection to a remote forward. The reason's
// text comes from the message table of the SSH2 core DLL, while detail is the client's own wording
// and is added as client text.
void ClientSession::OnOpenFailure(SSH2::ITcpChannel* channel, DWORD reasonMessageId, const char* detail, DWORD)
{
    VReportMessageParams reason(reasonMessageId, SSH2::GetCoreDll());
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_REMOTE_FORWARD_REFUSED, this);
    message.AddStringA(channel->GetOriginatorAddress());
    message.AddString(reason.GetTextOneLine());
    message.AddClientText(detail != nullptr ? detail : "");
    LogForward(TopicForward, message, this);
}

// Checks the right, then binds the listener while impersonating the user, so that Windows judges
// the bind by the user's identity. The impersonation lasts for the inner block only and ends on
// every way out of it.
void ClientSession::StartRemoteForward(SSH2::SSHPacket* packet, bool wantReply)
{
    SSH2::ITransport* transport = TakeTransport();
    if (transport == nullptr)
        return;
    IUser* user = nullptr;
    GetUser(&user);
    if (!UserHasRight(this, kRightRemoteForward))
    {
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_REMOTE_FORWARD_DENIED, this);
        LogForward(TopicForward, message, this);
        // The request's fields have not been read on this path, so they are skipped before the
        // reply.
        packet->ConsumeAll();
        transport->ReplyRequestFailure(wantReply);
    }
    else
    {
        try
        {
            UserImpersonation impersonation(user);
            BindRemoteForward(transport, packet, wantReply);
        }
        catch (const ImpersonationError& failure)
        {
            // Without the user's identity nothing may be bound for him: the request fails, and says why.
            VReportMessageParams message = MakeSessionMessage(MSG_SERVER_REMOTE_FORWARD_IMPERSONATION_FAILED, this);
            message.AddString(SystemErrorText(failure.GetError()));
            LogForward(TopicForward, message, this);
            packet->ConsumeAll();
            transport->ReplyRequestFailure(wantReply);
        }
    }
    if (user != nullptr)
        user->Release();
    transport->Release();
}

// Reads the address and port, binds a listener and records it with its charge in
// m_remoteListeners. Each failure path replies once and undoes what was acquired so far. It relies
// on StartRemoteForward for the right, the impersonation and the release of the transport.
void ClientSession::BindRemoteForward(SSH2::ITransport* transport, SSH2::SSHPacket* packet, bool wantReply)
{
    std::string host;
    DWORD port = 0;
    // The port arrives as 32 bits and is cast to 16 further down. Without the range check 65558
    // would be cut to 22 and a different port bound than the one asked for.
    if (!packet->Get_string(host) || !packet->Get_uint32(port) || port > 65535)
    {
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_REMOTE_FORWARD_INVALID, this);
        LogForward(TopicForward, message, this);
        packet->ConsumeAll();
        transport->ReplyRequestFailure(wantReply);
        return;
    }
    // Kept before "localhost" is rewritten below, since OnAccept announces connections with the
    // client's own text.
    const std::string requestedHost = host;
    if (strcasecmp(host.c_str(), "localhost") == 0)
    {
        // A probe with port 0, used only to learn whether "::1" yields an IPv6 address. If not,
        // "localhost" becomes 127.0.0.1.
        IInternetAddress* loopback = CreateInternetAddressFromHost("::1", 0);
        host = loopback != nullptr && loopback->GetFamily() == AF_INET6 ? "::1" : "127.0.0.1";
        if (loopback != nullptr)
            loopback->Release();
    }
    IInternetAddress* address = CreateInternetAddressFromHost(host.c_str(), static_cast<USHORT>(port));
    if (address == nullptr)
    {
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_REMOTE_FORWARD_BAD_ADDRESS, this);
        message.AddString(FormatHostAndPort(ClientTextForLog(host), static_cast<USHORT>(port)));
        LogForward(TopicForward, message, this);
        packet->ConsumeAll();
        transport->ReplyRequestFailure(wantReply);
        return;
    }
    VReportMessageParams refusal;
    DescriptorCharge* charge = DescriptorCharge::Take(this, DescriptorUse::RemoteForward, refusal);
    if (charge == nullptr)
    {
        address->Release();
        transport->ReplyRequestFailure(wantReply);
        return;
    }
    auto* listener = new VListenSocket(this, address);
    address->Release();
    // The listener is its own context, which lets OnAccept find its entry in m_remoteListeners by
    // comparing pointers.
    listener->SetContext(listener);
    IInternetAddress* bound = nullptr;
    // The bound address is read back because a request for port 0 leaves the choice of port to the
    // system.
    if (!listener->Listen(false) || !listener->GetSockName(bound) || bound == nullptr)
    {
        // Read before any other call can overwrite the thread's last error.
        const DWORD error = GetLastError();
        VReportMessageParams message = MakeSessionMessage(MSG_SERVER_REMOTE_FORWARD_BIND_FAILED, this);
        message.AddString(FormatHostAndPort(ClientTextForLog(host), static_cast<USHORT>(port)));
        message.AddString(SocketErrorText(error));
        LogForward(TopicForward, message, this);
        listener->Close();
        listener->Release();
        charge->Release();
        transport->ReplyRequestFailure(wantReply);
        return;
    }
    // A connection being cleaned up has let go of its transport and closed the listeners it had: one bound
    // meanwhile is closed here, and its descriptors go back to the account at once.
    bool kept = false;
    {
        VSynchLock guard(m_lock);
        kept = m_transport != nullptr;
        if (kept)
            m_remoteListeners.push_back({listener, requestedHost, charge});
    }
    if (!kept)
    {
        bound->Release();
        std::vector<RemoteListener> late {{listener, requestedHost, charge}};
        CloseRemoteListeners(late);
        transport->ReplyRequestFailure(wantReply);
        return;
    }
    VUnicodeString boundText;
    bound->GetText(&boundText, true);
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_REMOTE_FORWARD_BOUND, this);
    message.AddString(boundText);
    VLogEvent event;
    event.SetTopic(TopicForward);
    event.SetMessage(&message);
    FillLogEvent(&event);
    // Set after FillLogEvent so that the event carries the listener's bound address, whatever that
    // call filled in.
    event.SetClientAddress(bound);
    event.Log();
    const USHORT boundPort = bound->GetPort();
    bound->Release();
    // A client that asked for port 0 has to be told which port it got: if the system chose 49731,
    // the reply carries 49731. For a fixed port the plain success below is enough.
    if (port == 0 && wantReply)
    {
        auto* reply = new SSH2::SSHPacket(16);
        reply->Put_packet_type(81);
        reply->Put_uint32(boundPort);
        if (auto* pump = dynamic_cast<SSH2::IPacketPump*>(transport))
            pump->SendPacket(reply);
        else
            reply->Release();
        return;
    }
    transport->ReplyRequestSuccess(wantReply);
}

// Finds the listener by its bound address, not by the requested text, and takes it off the list
// under the lock. Missing fields, a port above 65535, an unusable address and no match all end in
// the same failure reply.
void ClientSession::CancelRemoteForward(SSH2::SSHPacket* packet, bool wantReply)
{
    SSH2::ITransport* transport = TakeTransport();
    if (transport == nullptr)
        return;
    std::string host;
    DWORD port = 0;
    IInternetAddress* address = nullptr;
    if (packet->Get_string(host) && packet->Get_uint32(port) && port <= 65535)
        address = CreateInternetAddressFromHost(host.c_str(), static_cast<USHORT>(port));
    VListenSocket* cancelled = nullptr;
    IUnknown* cancelledCharge = nullptr;
    if (address != nullptr)
    {
        VSynchLock guard(m_lock);
        for (std::size_t i = 0; i < m_remoteListeners.size() && cancelled == nullptr; ++i)
        {
            IInternetAddress* bound = nullptr;
            if (m_remoteListeners[i].socket->GetSockName(bound) && bound != nullptr)
            {
                if (bound->GetFamily() == address->GetFamily() && bound->Equals(address))
                {
                    cancelled = m_remoteListeners[i].socket;
                    cancelledCharge = m_remoteListeners[i].charge;
                    // The last entry fills the gap, as the list's order carries no meaning:
                    // removing A from A, B, C leaves C, B. The loop then stops, because cancelled
                    // is set.
                    m_remoteListeners[i] = m_remoteListeners.back();
                    m_remoteListeners.pop_back();
                }
                bound->Release();
            }
        }
        address->Release();
    }
    if (cancelled == nullptr)
    {
        transport->ReplyRequestFailure(wantReply);
        transport->Release();
        return;
    }
    VReportMessageParams message = MakeSessionMessage(MSG_SERVER_REMOTE_FORWARD_CANCELLED, this);
    message.AddString(FormatHostAndPort(ClientTextForLog(host), static_cast<USHORT>(port)));
    LogForward(TopicForward, message, this);
    // Closed after the lock is released; OnAccept takes the same lock. The entry is already off
    // the list, so the references to the listener and its charge are given up here.
    cancelled->Close();
    cancelled->Release();
    cancelledCharge->Release();
    transport->ReplyRequestSuccess(wantReply);
    transport->Release();
}

// Turns a connection to a remote forward's listener into a channel opened towards the client. The
// connection is closed if the transport is gone, the charge is refused or the channel cannot be
// created.
void ClientSession::OnAccept(void* context, DWORD error, ISocket* accepted, IInternetAddress* local,
                             IInternetAddress* remote)
{
    // The accept was cancelled, as happens when the listener is closed, so there is nothing to
    // log.
    if (error == ERROR_OPERATION_ABORTED)
        return;
    if (error != 0)
    {
        VReportMessageParams message(MSG_SERVER_ACCEPT_FAILED);
        message.AddString(SocketErrorText(error));
        LogServerMessage(TopicConnection, message, this);
        return;
    }
    VString connected;
    VString originator;
    local->GetTextA(&connected, false);
    remote->GetTextA(&originator, false);
    // Held to the end, so that neither the transport nor the listener list changes while the
    // channel is set up.
    VSynchLock guard(m_lock);
    auto* pump = dynamic_cast<SSH2::IPacketPump*>(m_transport);
    if (pump == nullptr)
    {
        accepted->Close();
        return;
    }
    // Replaces the connection's local address with the text the client asked for. If the listener
    // has already left the list, the local address stays.
    for (const RemoteListener& listener : m_remoteListeners)
        if (listener.socket == context)
            connected = listener.requestedHost.c_str();
    auto* capabilities = dynamic_cast<SSH2::IRemoteCapabilities*>(m_transport);
    // For such a client the listener's bound address overrides the requested text: a forward asked
    // for as "localhost" and bound to ::1 is announced as "::1".
    if (capabilities != nullptr && !capabilities->AcceptsConnectedAddress())
    {
        IInternetAddress* bound = nullptr;
        if (static_cast<VListenSocket*>(context)->GetSockName(bound) && bound != nullptr)
        {
            bound->GetTextA(&connected, false);
            bound->Release();
        }
    }
    VReportMessageParams refusal;
    DescriptorCharge* charge = DescriptorCharge::Take(this, DescriptorUse::ForwardChannel, refusal);
    if (charge == nullptr)
    {
        accepted->Close();
        return;
    }
    SSH2::ITcpChannel* channel = SSH2::CreateTcpChannel(this, pump, nullptr, nullptr);
    if (channel == nullptr)
    {
        charge->Release();
        accepted->Close();
        return;
    }
    channel->HoldUntilClosed(charge);
    charge->Release();
    ApplyChannelSettings(channel);
    channel->SetSocket(accepted);
    channel->OpenForwarded(connected, local->GetPort(), originator, remote->GetPort());
    channel->Release();
}

// Closes each listener before giving its charge back, so the account is not credited for a socket
// still open. The list ends empty, so a second call with it does nothing.
void ClientSession::CloseRemoteListeners(std::vector<RemoteListener>& listeners)
{
    for (const RemoteListener& listener : listeners)
    {
        listener.socket->Close();
        listener.socket->Release();
        listener.charge->Release();
    }
    listeners.clear();
}
