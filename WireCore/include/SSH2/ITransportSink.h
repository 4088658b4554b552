#pragma once
// The faces of a session that the server transport calls: its events (ITransportSink), its algorithm settings
// (ITransportConfig), and the optional faces found from the sink.

#include "Core/IString.h"
#include "IO/IReportMessageParams.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <string_view>

namespace SSH2
{
// Debug output kinds of OnDebugMessage (flags & 0xF), and the flag that moves kinds 0-2 to topic 100.
enum DebugMessageKind : unsigned
{
    DebugReceived = 0,
    DebugSent = 1,
    DebugLocal = 2,
    DebugPlain = 3,
    DebugConnectionTopic = 0x10,
};

// OnActivity kinds.
enum ActivityKind : int
{
    // The client's identification line has come, before its first key exchange.
    ActivityIdentificationReceived = 1,
    // The server's reply of the first key exchange has been sent: what the exchange still needs is the client's
    // NEWKEYS, which a client holds back while its user decides whether to trust the host key.
    ActivityKeyExchangeReplied = 2,
    // A key exchange has completed.
    ActivityKeyExchangeComplete = 3,
    // The client's request for the user-authentication service was accepted: the first message it could only send
    // having computed the exchange's keys.
    ActivityServiceRequested = 4,
};

struct ITransportSink : IUnknown
{
    // The user is authenticated and the connection service runs; comes before any connection-layer message.
    virtual void OnTransportReady() = 0;
    // Exactly once per started transport. error: id 0 for a plain close; 0xE1100040 for a failed negotiation
    // (the transport's negotiated and client lists answer during the call).
    virtual void OnDisconnected(IReportMessageParams* error, bool disconnectReceived) = 0;
    virtual void OnDebugMessage(IReportMessageParams* text, unsigned flags) = 0;
    virtual void OnActivity(int kind) = 0;

protected:
    ~ITransportSink() = default;
};

// Read once when the transport starts. Slots 1, 2, 4, 5, 9 and 10 are reserved: the session answers them with
// nothing, and the transport does not call them.
struct ITransportConfig : IUnknown
{
    virtual void Reserved1(DWORD, DWORD) = 0;
    virtual void Reserved2(DWORD) = 0;
    virtual void GetKexMethods(IString* out) = 0;
    virtual void Reserved4(DWORD) = 0;
    virtual void Reserved5() = 0;
    virtual void GetCiphers(IString* clientToServer, IString* serverToClient) = 0;
    virtual void GetMacs(IString* clientToServer, IString* serverToClient) = 0;
    virtual void GetCompressions(IString* clientToServer, IString* serverToClient, int* level) = 0;
    virtual DWORD Reserved9() = 0;
    virtual bool Reserved10() = 0;

protected:
    ~ITransportConfig() = default;
};

// A face of the session with no IUnknown part, found by dynamic_cast of the transport sink: told when the client
// asks for a channel type nobody listens for (WireCore refuses the channel itself).
class IUnsupportedChannelSink
{
public:
    virtual ~IUnsupportedChannelSink() = default;
    virtual void OnUnsupportedChannel(std::string_view channelType) = 0;
};

// A face of the session with no IUnknown part, found by dynamic_cast of the transport sink: told when the client's
// channel open, channel request or global request is refused because its name or one of the texts it names a host,
// a command or a subsystem by holds a NUL (WireCore refuses it itself, before anybody acts on the part before the NUL).
class IRefusedTextSink
{
public:
    virtual ~IRefusedTextSink() = default;
    virtual void OnTextHoldingNul(std::string_view request, std::string_view text) = 0;
};

// Found by QueryInterface of the transport sink with IID_IGssapiControl. There is no GSSAPI key exchange on this
// platform, so the transport never asks for it; the face stays for the session's sake.
struct IGssapiControl : IUnknown
{
    virtual int GetMode() = 0;
    virtual void GetLibrary(IString* out) = 0;
    virtual bool GetServicePrincipalName(IString* out) = 0;

protected:
    ~IGssapiControl() = default;
};

inline constexpr GUID IID_IGssapiControl = {0x6c1f04a2, 0x3d57, 0x4e0b, {0x9a, 0x41, 0x2e, 0x7c, 0x55, 0x10, 0xb3, 0x10}};
inline constexpr GUID IID_ITcpChannelSink = {0x6c1f04a2, 0x3d57, 0x4e0b, {0x9a, 0x41, 0x2e, 0x7c, 0x55, 0x10, 0xb3, 0x11}};
}
