#pragma once
// Channels that carry a TCP connection (RFC 4254 section 7): the client's "direct-tcpip" opens, relayed to a
// socket the session connects. The session decides through its ITcpChannelSink.

#include "IO/IReportMessageParams.h"
#include "IO/ISocket.h"
#include "SSH2/IChannel.h"
#include "SSH2/ITransportSink.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

namespace SSH2
{
class IPacketPump;
struct ITcpChannel;

struct ITcpChannelSink : IUnknown
{
    // Whether and where to connect: the session calls SetSocket, BeginConnect and connects the socket, or Refuse.
    virtual void OnOpenRequest(ITcpChannel* channel) = 0;
    // The connect failed: the session may leave a message in out, whose reference WireCore takes over and whose
    // text becomes the open failure's description.
    virtual void OnConnectFailure(ITcpChannel* channel, DWORD winsockError, IReportMessageParams** out) = 0;
    // A channel WireCore opened was refused by the client: the reason as WireCore's message id.
    virtual void OnOpenFailure(ITcpChannel* channel, DWORD reasonMessageId, const char* detail, DWORD unused) = 0;

protected:
    ~ITcpChannelSink() = default;
};

struct ITcpChannel : IUnknown
{
    // Relay tuning; 0 keeps WireCore's default.
    virtual void SetReceiveWindow(DWORD value) = 0;
    virtual void SetMaxPacket(DWORD value) = 0;
    virtual void SetBufferCount(DWORD value) = 0;
    virtual void SetBufferSize(DWORD value) = 0;
    // The host and port the client's open named.
    virtual const char* GetTarget(USHORT* port) = 0;
    // CHANNEL_OPEN_FAILURE with the reason (1: administratively prohibited) and the message's text.
    virtual void Refuse(IReportMessageParams* message, DWORD reason) = 0;
    // The channel carries data between this socket and the client; WireCore becomes the socket's sink.
    virtual void SetSocket(ISocket* socket) = 0;
    // The outgoing connect starts now; its outcome arrives through the socket's OnConnect.
    virtual void BeginConnect() = 0;
    // For a channel WireCore opens on an accepted socket: CHANNEL_OPEN "forwarded-tcpip" with these fields; the
    // client's confirmation starts the relay, its refusal is told to the sink and closes the socket.
    virtual void OpenForwarded(const char* connectedAddress, DWORD connectedPort, const char* originatorAddress,
                               DWORD originatorPort) = 0;
    // CHANNEL_OPEN of the agent channel ("auth-agent@openssh.com") over the socket given.
    virtual void OpenAgentChannel() = 0;
    virtual const char* GetOriginatorAddress() = 0;
    // The channel keeps a reference to the object until it has ended (its socket closed), then lets it go: what
    // the session keeps for the channel's life.
    virtual void HoldUntilClosed(IUnknown* object) = 0;

protected:
    ~ITcpChannel() = default;
};

// sink null: the session's ITcpChannelSink, found through QueryInterface of the transport sink. channel: the
// client's "direct-tcpip" channel this serves (the answer is also the channel's sink, which the listener returns),
// or null for a channel WireCore opens itself (OpenForwarded, OpenAgentChannel).
ITcpChannel* CreateTcpChannel(ITransportSink* transportSink, IPacketPump* pump, ITcpChannelSink* sink,
                              IChannel* channel);
}
