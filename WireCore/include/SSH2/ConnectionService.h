#pragma once
// The "ssh-connection" service (RFC 4254): channel opens dispatched to the listeners registered by channel type,
// global requests to their handlers, and the channels' windows, data, EOF and close.

#include "SSH2/IChannel.h"

#include <cstddef>
#include <string>
#include <vector>

namespace SSH2
{
class IPacketPump;
struct ITransportSink;
class Service;

using ChannelListener = IChannelSink* (*)(ITransportSink* transportSink, IPacketPump* pump, IChannel* channel);
using GlobalRequestHandler = void (*)(ITransportSink* transportSink, SSHPacket* packet, bool wantReply);

Service* CreateConnectionService(IPacketPump* pump);

// Each channel open when it was made, once; safe while channels open and close, since it walks a snapshot. It
// holds a reference to each channel for its own life; the channels it hands out carry no further reference.
class ChannelIterator
{
public:
    explicit ChannelIterator(Service* connectionService);
    ~ChannelIterator();
    ChannelIterator(const ChannelIterator&) = delete;
    ChannelIterator& operator=(const ChannelIterator&) = delete;

    bool operator()(IChannel** channel);

private:
    std::vector<IChannel*> m_channels;
    std::size_t m_next = 0;
};

// A listener that will not serve an open may say why before it returns no sink: the reason code (RFC 4254; 4 is a
// resource shortage) and the text the client is sent. Without it the open fails as administratively prohibited.
void SetOpenRefusal(IChannel* channel, DWORD reason, const std::string& description);

// Process-wide tables, filled before listening starts. Both answer the previous entry.
ChannelListener AddChannelListener(const char* channelType, ChannelListener listener);
GlobalRequestHandler AddGlobalRequestHandler(const char* name, GlobalRequestHandler handler);
}
