#pragma once
// A channel that carries uint32-length-framed packets (SFTP, the publickey subsystem): received data is cut into
// packets for the sink, large packets may be streamed once their fixed header is in, and outgoing records get
// their length filled in and wait for the client's window. While many answers wait, no more packets are taken from
// the channel until the client reads: a client may ask for more than it reads, and every request is still answered.

#include "IO/IPacket.h"
#include "SSH2/IChannel.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

namespace SSH2
{
class IPacketPump;
class SSHPacket;

// Found on the packet channel's sink by dynamic_cast.
class IPacketChannelSink : public IUnknown
{
public:
    // One whole packet, its uint32 length in front and the read position at that length.
    virtual void OnPacket(SSHPacket* packet) = 0;

protected:
    virtual ~IPacketChannelSink() = default;
};

// Found on the packet channel's sink by dynamic_cast; streaming happens only after EnableStreaming.
class IPacketChannelStream
{
public:
    // Asked once the header of a packet is in: true to take the packet in pieces.
    virtual bool AcceptStream(SSHPacket* header) = 0;
    // Then the pieces in order and the end once; a false start still gets its pieces and its end.
    virtual bool OnStreamStart(SSHPacket* header) = 0;
    virtual void OnStreamData(const BYTE* data, DWORD length, ULONG_PTR context) = 0;
    virtual void OnStreamEnd() = 0;

protected:
    virtual ~IPacketChannelStream() = default;
};

class IPacketChannel : public IChannel
{
public:
    // Packets longer than the header may come in pieces once that many bytes are in.
    virtual void EnableStreaming(DWORD headerLength) = 0;
    // The record starts with a uint32 placeholder, which becomes its length; what the window does not take now
    // is queued.
    virtual void SendPacket(IPacket* record, DWORD flags) = 0;
    virtual ULONGLONG GetQueuedOutputBytes() = 0;
    // "exit-status" on the channel: the subsystem's own end, before it closes the channel.
    virtual void SendExitStatus(DWORD status) = 0;

protected:
    ~IPacketChannel() override = default;
};

// Takes the channel over: the packet channel becomes its sink and passes every event it does not consume to its
// own sink (SetSink on the packet channel). One reference for the caller.
IPacketChannel* CreatePacketChannel(IPacketPump* pump, IChannel* channel);
}
