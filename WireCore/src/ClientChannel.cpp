/*
 * Runs one subsystem on a session channel as a blocking byte stream over a client transport. No
 * thread reads in the background: OpenSubsystem, Write, Read and Close call Pump whenever they
 * must wait, and Pump takes one message from the server and turns it into state, such as the open
 * flags, the send window, the pending replies or buffered data. Data that arrives while Write
 * waits for window is therefore kept for the next Read. OpenSubsystem has to come first, because
 * it settles the windows and the server's channel number that the other calls use.
 */
#include "SSH2/ClientChannel.h"

#include "MessageNumbers.h"

#include "SSH2/SSHPacket.h"

#include <algorithm>

namespace SSH2
{
namespace
{
// A large window keeps the server sending while we write; it is granted back once half of it is used.
constexpr std::uint32_t kWindow = 4 * 1024 * 1024;
constexpr std::uint32_t kMaxPacket = 32 * 1024;
// What we put in one CHANNEL_DATA at most, whatever the peer allows.
constexpr std::uint32_t kLargestSend = 32 * 1024;
}

bool ClientChannel::Fail(const std::string& text)
{
    // The first text stays, so a later failure cannot hide its cause. An empty argument means that
    // the transport failed, and its own text is taken.
    if (m_errorText.empty())
        m_errorText = text.empty() ? m_transport.GetErrorText() : text;
    return false;
}

bool ClientChannel::OpenSubsystem(const std::string& subsystem)
{
    auto* open = new SSHPacket(64);
    open->Put_packet_type(kChannelOpen);
    open->Put_string("session");
    open->Put_uint32(kLocalChannel);
    open->Put_uint32(kWindow);
    open->Put_uint32(kMaxPacket);
    // The count starts at what the open message offers, which lets Pump notice a server that sends
    // more than it was granted.
    m_localWindow = kWindow;
    if (!m_transport.Send(open))
        return Fail({});
    while (!m_opened && !m_closed)
        if (!Pump())
            return false;
    if (!m_open)
        return Fail(m_errorText);
    auto* request = new SSHPacket(64);
    request->Put_packet_type(kRequest);
    request->Put_uint32(m_remoteChannel);
    request->Put_string("subsystem");
    request->Put_boolean(true);
    request->Put_string(subsystem);
    // Counted before waiting, because Pump lowers the count for a success or failure message and
    // ignores one that arrives while the count is zero.
    ++m_pendingReplies;
    if (!m_transport.Send(request))
        return Fail({});
    while (m_pendingReplies > 0)
        if (!Pump())
            return false;
    if (!m_lastReplySuccess)
        return Fail("The server refused the \"" + subsystem + "\" subsystem");
    return true;
}

bool ClientChannel::Pump()
{
    ReceivedPacket packet;
    if (!m_transport.Receive(packet))
        return Fail({});
    DWORD channel = 0;
    switch (packet.Type())
    {
    case kGlobalRequest:
        return RefuseRequest(packet, false);
    case kOpenConfirmation:
    {
        DWORD remote = 0, window = 0, maxPacket = 0;
        if (!packet->Get_uint32(channel) || !packet->Get_uint32(remote) || !packet->Get_uint32(window) ||
            !packet->Get_uint32(maxPacket) || m_opened)
            return Fail("Malformed channel confirmation from the server");
        m_remoteChannel = remote;
        m_remoteWindow = window;
        m_remoteMaxPacket = maxPacket;
        m_opened = m_open = true;
        return true;
    }
    case kOpenFailure:
    {
        DWORD reason = 0;
        std::string description;
        packet->Get_uint32(channel);
        packet->Get_uint32(reason);
        packet->Get_string(description);
        m_opened = true;
        return Fail("The server refused the session channel: " + description);
    }
    default:
        break;
    }
    // Every message handled below starts with our channel number. It is consumed here, so the
    // second switch reads only what follows it.
    if (!packet->Get_uint32(channel) || channel != kLocalChannel || !m_open)
        return Fail("Unexpected message " + std::to_string(packet.Type()) + " from the server");
    switch (packet.Type())
    {
    case kWindowAdjust:
    {
        DWORD more = 0;
        packet->Get_uint32(more);
        // The sum is made in 64 bits and capped: 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF, where 32
        // bits would wrap to 0x10 and nearly stop Write.
        m_remoteWindow = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(m_remoteWindow) + more,
                                                                            0xFFFFFFFFu));
        return true;
    }
    case kData:
    case kExtendedData:
    {
        DWORD code = 0;
        ByteView data;
        if ((packet.Type() == kExtendedData && !packet->Get_uint32(code)) || !packet->Get_string(data) ||
            data.size() > m_localWindow)
            return Fail("Malformed channel data from the server");
        // This cannot wrap below zero, since data larger than the window was refused just above.
        m_localWindow -= static_cast<std::uint32_t>(data.size());
        // The subsystem's error output is not part of its stream; it still uses window.
        if (packet.Type() == kData)
            m_incoming.AppendBytes(data.data(), data.size());
        else
            m_consumedSinceGrant += static_cast<std::uint32_t>(data.size());
        return true;
    }
    case kEof:
        return true;
    case kClose:
        m_closed = true;
        m_open = false;
        return true;
    case kRequest:
        return RefuseRequest(packet, true);
    case kSuccess:
    case kFailure:
        if (m_pendingReplies > 0)
        {
            --m_pendingReplies;
            m_lastReplySuccess = packet.Type() == kSuccess;
        }
        return true;
    default:
        return Fail("Unexpected message " + std::to_string(packet.Type()) + " from the server");
    }
}

// Expects the packet to stand at the request's name: Pump has already taken the channel number of
// a channel request, and a global request has none. The replies differ in the same way, so only
// the channel reply carries a number.
bool ClientChannel::RefuseRequest(ReceivedPacket& packet, bool forChannel)
{
    // We ask for nothing the server could answer with a request of its own: every one it wants answered is refused.
    std::string name;
    bool wantReply = false;
    packet->Get_string(name);
    packet->Get_boolean(wantReply);
    if (!wantReply)
        return true;
    auto* reply = new SSHPacket(16);
    reply->Put_packet_type(forChannel ? kFailure : kRequestFailure);
    if (forChannel)
        reply->Put_uint32(m_remoteChannel);
    return m_transport.Send(reply) || Fail({});
}

bool ClientChannel::Write(const std::uint8_t* data, std::size_t length)
{
    while (length > 0)
    {
        if (!m_open)
            return Fail("The server closed the channel");
        // With 100000 bytes to send, a window of 50000 and a peer maximum of 35000, the chunks are
        // 32768 and 17232. The window is then zero, and the loop pumps until an adjustment lets
        // the remaining 50000 go.
        std::uint32_t chunk = std::min({m_remoteWindow, m_remoteMaxPacket, kLargestSend});
        if (chunk == 0)
        {
            if (!Pump())
                return false;
            continue;
        }
        chunk = static_cast<std::uint32_t>(std::min<std::size_t>(chunk, length));
        auto* packet = new SSHPacket(chunk + 16);
        packet->Put_packet_type(kData);
        packet->Put_uint32(m_remoteChannel);
        packet->Put_string(data, chunk);
        if (!m_transport.Send(packet))
            return Fail({});
        m_remoteWindow -= chunk;
        data += chunk;
        length -= chunk;
    }
    return true;
}

bool ClientChannel::Read(SSHBuffer& out)
{
    while (m_incoming.IsEmpty())
    {
        if (!m_open)
            return Fail("The server closed the channel");
        if (!Pump())
            return false;
    }
    out.AppendBytes(m_incoming.GetDataPointer(), m_incoming.GetDataLength());
    // Bytes count as used when the caller takes them, not when they arrive, so what waits in
    // m_incoming stays bounded by the window.
    m_consumedSinceGrant += static_cast<std::uint32_t>(m_incoming.GetDataLength());
    m_incoming.Clear();
    if (m_consumedSinceGrant >= kWindow / 2)
    {
        auto* adjust = new SSHPacket(16);
        adjust->Put_packet_type(kWindowAdjust);
        adjust->Put_uint32(m_remoteChannel);
        adjust->Put_uint32(m_consumedSinceGrant);
        // Our count rises by exactly what the message grants. After 2000000 bytes nothing is sent,
        // as half the window is 2097152; another 100000 makes one grant of 2100000.
        m_localWindow += m_consumedSinceGrant;
        m_consumedSinceGrant = 0;
        if (!m_transport.Send(adjust))
            return Fail({});
    }
    return true;
}

void ClientChannel::Close()
{
    if (!m_open)
        return;
    auto* eof = new SSHPacket(16);
    eof->Put_packet_type(kEof);
    eof->Put_uint32(m_remoteChannel);
    auto* close = new SSHPacket(16);
    close->Put_packet_type(kClose);
    close->Put_uint32(m_remoteChannel);
    if (!m_transport.Send(eof))
    {
        // Send releases the packet it is given even when it fails, so only the one not yet handed
        // over is released here.
        close->Release();
        return;
    }
    if (!m_transport.Send(close))
        return;
    // Messages already under way are still processed until the server's CLOSE arrives; a failing
    // transport ends the wait as well.
    while (!m_closed && Pump())
    {
    }
}
}
