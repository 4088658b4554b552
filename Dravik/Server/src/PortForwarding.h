#pragma once
// The entries WireCore calls for TCP forwarding: the "direct-tcpip" channel factory and the handlers of the
// "tcpip-forward" and "cancel-tcpip-forward" global requests. Each finds the connection's session and lets it
// decide.

namespace SSH2
{
class IPacketPump;
class SSHPacket;
class IChannel;
class IChannelSink;
struct ITransportSink;
}

SSH2::IChannelSink* OnDirectTcpipChannel(SSH2::ITransportSink* transportSink, SSH2::IPacketPump* pump,
                                         SSH2::IChannel* channel);
void OnTcpipForwardRequest(SSH2::ITransportSink* transportSink, SSH2::SSHPacket* packet, bool wantReply);
void OnCancelTcpipForwardRequest(SSH2::ITransportSink* transportSink, SSH2::SSHPacket* packet, bool wantReply);
