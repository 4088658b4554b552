#pragma once
// What WireCore's own channel objects ask of the connection service beyond the public interfaces.

#include "SSH2/IChannel.h"
#include "SSH2/IPacketPump.h"

#include <memory>
#include <string>

namespace SSH2
{
class OutputGate;
class Service;

// Refuses a client's open whose confirmation was deferred; the channel leaves the connection and its sink hears
// OnClose.
void RefuseChannelOpen(IPacketPump* pump, IChannel* channel, DWORD reason, const std::string& description);
// A channel this side will open towards the client, for the sink (which gets a reference); null when the
// connection service does not run. The answer (a reference for the caller) is registered but not yet announced:
// the caller keeps it, then sends the open (Channel::SendOpen), so that the answer finds it ready.
IChannel* CreateServerChannel(IPacketPump* pump, IChannelSink* sink);
// The gate that holds the channels of a connection service back while the transport's output waits; null for
// any other service.
std::shared_ptr<OutputGate> OutputGateOf(Service* service);
}
