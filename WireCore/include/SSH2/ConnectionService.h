#pragma once
// The "ssh-connection" service (RFC 4254): channel opens dispatched to the listeners registered by channel type,
// global requests to their handlers, and the channels' windows, data, EOF and close.

#include "SSH2/IChannel.h"

namespace SSH2
{
class IPacketPump;
class ITransportSink;
class Service;

using ChannelListener = IChannelSink* (*)(ITransportSink* transportSink, IPacketPump* pump, IChannel* channel);
using GlobalRequestHandler = void (*)(ITransportSink* transportSink, SSHPacket* packet, bool wantReply);

Service* CreateConnectionService(IPacketPump* pump);

// Process-wide tables, filled before listening starts. Both answer the previous entry.
ChannelListener AddChannelListener(const char* channelType, ChannelListener listener);
GlobalRequestHandler AddGlobalRequestHandler(const char* name, GlobalRequestHandler handler);
}
