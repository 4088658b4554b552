#pragma once
// A channel of the connection layer (RFC 4254 section 5) as its sink sees it, and the sink that WireCore calls
// with the channel's events. Sinks are called one event at a time, never from inside a call on the channel.

#include "SSH2/SSHBuffer.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <string>

namespace SSH2
{
class IChannelSink;
class IPacketPump;
class SSHPacket;

class IChannel : public IUnknown
{
public:
    // CHANNEL_CLOSE once; OnClose follows later, never from inside this call.
    virtual void Close(DWORD flags) = 0;
    // Takes what the client's window and maximum packet allow (possibly 0) and sends it as CHANNEL_DATA.
    virtual DWORD Send(const void* data, DWORD length) = 0;
    // extended 1: CHANNEL_EXTENDED_DATA of type 1 (stderr); 0: plain data.
    virtual DWORD SendData(DWORD extended, const void* data, DWORD length) = 0;
    // A CHANNEL_DATA packet with its header written, for count bytes cut to the window and maximum packet; the
    // caller writes the data as one string and sends it through the pump. Null when no window is open now.
    virtual SSHPacket* NewDataPacket(DWORD& count, DWORD reserved1, DWORD reserved2) = 0;
    // Inside OnOpen: the window and maximum packet the open confirmation carries.
    virtual void SetWindowAndPacket(DWORD window, DWORD maxPacket) = 0;
    virtual void AdjustWindow(DWORD bytes) = 0;
    // Bytes of the client's data that the sink has passed on, granted back as window when due: half the window at
    // a time while the client has plenty in hand, in quarters once it may be short. A sink that gives window back
    // this way passes every byte it takes through here.
    virtual void ReturnWindow(DWORD bytes) = 0;
    virtual DWORD GetLocalWindow() = 0;
    // Answers the oldest request that wants a reply; nothing when wantReply is false.
    virtual void ReplySuccess(bool wantReply) = 0;
    virtual void ReplyFailure(bool wantReply) = 0;
    virtual void SendEof() = 0;
    virtual DWORD GetLocalChannelId() = 0;
    virtual DWORD GetRemoteChannelId() = 0;
    // Later events go to the new sink; the sink being called stays alive for its call.
    virtual void SetSink(IChannelSink* sink) = 0;
    // With a reference.
    virtual IChannelSink* GetSink() = 0;

protected:
    virtual ~IChannel() = default;
};

// Sinks answer QueryInterface with E_NOINTERFACE: WireCore finds their other faces by dynamic_cast.
class IChannelSink : public IUnknown
{
public:    virtual void OnWindowAdjust() = 0;
    virtual void OnData(const BYTE* data, DWORD length, ULONG_PTR context) = 0;
    virtual void OnExtendedData(DWORD type, const BYTE* data, DWORD length) = 0;
    virtual void OnEof() = 0;
    virtual void OnOpen() = 0;
    virtual void OnOpenConfirmation() = 0;
    virtual void OnOpenFailure(DWORD reason, const std::string& description) = 0;
    // Exactly once per channel; messageId 0 when there is no message.
    virtual void OnClose(DWORD messageId) = 0;
    // The packet's read position stands after the want-reply byte. The sink replies through the channel.
    virtual void OnRequest(const char* name, bool wantReply, SSHPacket* packet) = 0;
    virtual void OnRequestSuccess() = 0;
    virtual void OnRequestFailure() = 0;
    virtual const char* GetName() = 0;
    virtual std::string GetChannelType() = 0;

protected:
    virtual ~IChannelSink() = default;
};

// The session channel's "exit-status" request, which a client takes for the status of what ran on the channel;
// it goes before the channel's close.
void SendExitStatus(IPacketPump* pump, IChannel* channel, DWORD status);
}
