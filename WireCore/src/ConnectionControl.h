#pragma once
// What WireCore's own channel objects ask of the connection service beyond the public interfaces.

#include "SSH2/IChannel.h"
#include "SSH2/IPacketPump.h"

#include <string>

namespace SSH2
{
// Refuses a client's open whose confirmation was deferred; the channel leaves the connection and its sink hears
// OnClose.
void RefuseChannelOpen(IPacketPump* pump, IChannel* channel, DWORD reason, const std::string& description);
}
