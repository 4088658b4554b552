/*
 * Runs one end of an SSH channel: it builds the channel messages and tracks the flow-control
 * windows of both directions and the open, EOF and close state. That state is guarded by m_lock.
 * Where the order of messages matters, the pump's lock is taken first, before m_lock, and held
 * until SendPacket, so packets leave in the order the state changed. Outgoing data is cut to the
 * peer's window and packet size; incoming data is charged by ConsumeLocalWindow and granted again
 * through ReturnWindow. After Abandon, data, EOF, close and replies are no longer sent.
 */
#include "Channel.h"

#include "OutputGate.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"
#include "Win32/Interlocked.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace SSH2
{
namespace
{
// Message numbers of the SSH connection protocol. Open (90), open failure (92) and channel request
// (98) are written as plain numbers where they are used.
enum : BYTE
{
    kOpenConfirmation = 91,
    kWindowAdjust = 93,
    kData = 94,
    kExtendedData = 95,
    kEof = 96,
    kClose = 97,
    kSuccess = 99,
    kFailure = 100,
};
}

namespace
{
// A maximum packet of 0 would stall every send, so the smallest useful one stands for it; one above what the
// transport carries is cut to the largest that fits.
DWORD UsableMaxPacket(DWORD maxPacket)
{
    return std::clamp<DWORD>(maxPacket, 1, Channel::kLargestPacket);
}
}

Channel::Channel(IPacketPump* pump, std::shared_ptr<OutputGate> gate, DWORD localId, DWORD remoteId,
                 DWORD remoteWindow, DWORD remoteMaxPacket)
    : m_pump(pump), m_gate(std::move(gate)), m_localId(localId), m_remoteId(remoteId), m_remoteWindow(0),
      m_remoteMaxPacket(UsableMaxPacket(remoteMaxPacket))
{
    // Set in the body because WindowInUse reads m_remoteMaxPacket, which must have its usable
    // value first.
    m_remoteWindow = WindowInUse(remoteWindow);
    m_pump->AddRef();
}

DWORD Channel::WindowInUse(DWORD window) const
{
    return m_gate == nullptr ? window : m_gate->WindowToUse(window, m_remoteMaxPacket);
}

Channel::~Channel()
{
    if (m_sink != nullptr)
        m_sink->Release();
    m_pump->Release();
}

HRESULT Channel::QueryInterface(REFIID, void** object)
{
    if (object != nullptr)
        *object = nullptr;
    return E_NOINTERFACE;
}

ULONG Channel::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_refs));
}

ULONG Channel::Release()
{
    // The count is kept in a local because the object may be gone by the time it is returned.
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0)
        delete this;
    return static_cast<ULONG>(refs);
}

void Channel::Close(DWORD)
{
    m_pump->Lock();
    bool send = false;
    {
        std::lock_guard guard(m_lock);
        // The flag is set even when nothing is sent, so a second Close, or one after
        // OnRemoteClose, stays silent.
        send = !m_closeSent && !m_abandoned;
        m_closeSent = true;
    }
    if (send)
    {
        auto* packet = new SSHPacket(16);
        packet->Put_packet_type(kClose);
        packet->Put_uint32(m_remoteId);
        m_pump->SendPacket(packet);
    }
    m_pump->Unlock();
}

bool Channel::Admitted()
{
    return m_gate == nullptr || m_gate->Admit(this);
}

DWORD Channel::Send(const void* data, DWORD length)
{
    return SendData(0, data, length);
}

// Returns how many bytes were sent, which is less than length when the window runs out, the gate
// does not admit the channel or the channel stops sending. With 10000 bytes, a window of 7000 and
// a packet limit of 4000 it sends 4000 and 3000, then finds a chunk of 0 and returns 7000.
DWORD Channel::SendData(DWORD extended, const void* data, DWORD length)
{
    auto* bytes = static_cast<const BYTE*>(data);
    DWORD sent = 0;
    m_pump->Lock();
    while (sent < length && Admitted())
    {
        DWORD chunk = 0;
        {
            std::lock_guard guard(m_lock);
            if (m_eofSent || m_closeSent || m_abandoned)
                break;
            // The window is charged under the lock before the packet is built, so that
            // NewDataPacket, which does not take the pump's lock, cannot spend the same bytes.
            chunk = std::min({length - sent, m_remoteWindow, m_remoteMaxPacket});
            m_remoteWindow -= chunk;
        }
        if (chunk == 0)
            break;
        auto* packet = new SSHPacket(chunk + 16);
        packet->Put_packet_type(extended != 0 ? kExtendedData : kData);
        packet->Put_uint32(m_remoteId);
        // Any nonzero value goes out as code 1, stderr, the one extended type the SSH protocol
        // defines.
        if (extended != 0)
            packet->Put_uint32(1);
        packet->Put_string(bytes + sent, chunk);
        m_pump->SendPacket(packet);
        sent += chunk;
    }
    m_pump->Unlock();
    return sent;
}

// Lowers count to what may be sent and charges the window for it at once. The packet ends after
// the channel number, so the caller still has to add the data string of count bytes and send it.
// Null comes with a count of 0.
SSHPacket* Channel::NewDataPacket(DWORD& count, DWORD, DWORD)
{
    if (!Admitted())
    {
        count = 0;
        return nullptr;
    }
    std::lock_guard guard(m_lock);
    count = std::min({count, m_remoteWindow, m_remoteMaxPacket});
    if (count == 0 || m_eofSent || m_closeSent || m_abandoned)
    {
        count = 0;
        return nullptr;
    }
    m_remoteWindow -= count;
    auto* packet = new SSHPacket(count + 16);
    packet->Put_packet_type(kData);
    packet->Put_uint32(m_remoteId);
    return packet;
}

// Has to run before SendOpen or Confirm, which announce these values to the peer. m_largestWindow
// is the mark from which ReturnWindow works out its steps.
void Channel::SetWindowAndPacket(DWORD window, DWORD maxPacket)
{
    std::lock_guard guard(m_lock);
    m_localWindow = m_largestWindow = window;
    m_localMaxPacket = UsableMaxPacket(maxPacket);
}

void Channel::Confirm()
{
    SendOpenConfirmation();
}

void Channel::RefuseOpen(DWORD reason, const std::string& description)
{
    {
        std::lock_guard guard(m_lock);
        if (m_confirmed || m_refused || m_abandoned)
            return;
        m_refused = true;
        // An open that was refused has no close exchange, so both flags are set to make IsFinished
        // true at once and keep a later Close silent.
        m_closeSent = m_closeReceived = true;
    }
    auto* packet = new SSHPacket(64 + description.size());
    packet->Put_packet_type(92);
    packet->Put_uint32(m_remoteId);
    packet->Put_uint32(reason);
    packet->Put_string(description);
    packet->Put_string("");
    m_pump->SendPacket(packet);
}

void Channel::SendOpen(const char* type, ByteView data)
{
    DWORD window = 0, maxPacket = 0;
    {
        std::lock_guard guard(m_lock);
        // Set before the packet goes out, so that a quick answer already finds the channel
        // waiting.
        m_awaitingConfirmation = true;
        window = m_localWindow;
        maxPacket = m_localMaxPacket;
    }
    auto* packet = new SSHPacket(64 + data.size());
    packet->Put_packet_type(90);
    packet->Put_string(type);
    packet->Put_uint32(m_localId);
    packet->Put_uint32(window);
    packet->Put_uint32(maxPacket);
    // Appended without a length prefix, because these are the fields specific to the channel type,
    // already encoded by the caller.
    packet->AppendBytes(data.data(), data.size());
    m_pump->SendPacket(packet);
}

bool Channel::IsAwaitingConfirmation()
{
    std::lock_guard guard(m_lock);
    return m_awaitingConfirmation;
}

void Channel::OnConfirmed(DWORD remoteId, DWORD remoteWindow, DWORD remoteMaxPacket)
{
    std::lock_guard guard(m_lock);
    m_awaitingConfirmation = false;
    m_confirmed = true;
    m_remoteId = remoteId;
    // The packet limit is set before the window, since WindowInUse reads it.
    m_remoteMaxPacket = UsableMaxPacket(remoteMaxPacket);
    m_remoteWindow = WindowInUse(remoteWindow);
}

bool Channel::IsRefused()
{
    std::lock_guard guard(m_lock);
    return m_refused;
}

void Channel::SendOpenConfirmation()
{
    DWORD window = 0, maxPacket = 0;
    {
        std::lock_guard guard(m_lock);
        if (m_confirmed || m_refused || m_abandoned)
            return;
        m_confirmed = true;
        window = m_localWindow;
        maxPacket = m_localMaxPacket;
    }
    auto* packet = new SSHPacket(32);
    packet->Put_packet_type(kOpenConfirmation);
    packet->Put_uint32(m_remoteId);
    packet->Put_uint32(m_localId);
    packet->Put_uint32(window);
    packet->Put_uint32(maxPacket);
    m_pump->SendPacket(packet);
}

void Channel::AdjustWindow(DWORD bytes)
{
    if (bytes == 0)
        return;
    m_pump->Lock();
    bool send = false;
    {
        std::lock_guard guard(m_lock);
        if (!m_closeSent && !m_closeReceived && !m_abandoned)
        {
            // Cuts the grant so that the window cannot pass 32 bits: at 0xFFFFFFF0 a grant of 100
            // becomes 15. The peer is told the reduced number, which keeps both counts equal.
            bytes = std::min<DWORD>(bytes, 0xFFFFFFFFu - m_localWindow);
            m_localWindow += bytes;
            m_largestWindow = std::max(m_largestWindow, m_localWindow);
            send = bytes != 0;
        }
    }
    if (send)
    {
        auto* packet = new SSHPacket(16);
        packet->Put_packet_type(kWindowAdjust);
        packet->Put_uint32(m_remoteId);
        packet->Put_uint32(bytes);
        m_pump->SendPacket(packet);
    }
    m_pump->Unlock();
}

void Channel::ReturnWindow(DWORD bytes)
{
    DWORD due = 0;
    {
        std::lock_guard guard(m_lock);
        m_windowOwed = bytes > 0xFFFFFFFFu - m_windowOwed ? 0xFFFFFFFFu : m_windowOwed + bytes;
        // While the client still has half its window to send, the bytes go back half a window at a time: each
        // grant is a message the client must take in, and it has plenty in hand meanwhile. It may be short of
        // window when less than half is left once the bytes that came and are not yet read are counted (this
        // server fell behind the client): then the window goes back in quarters, at least a packet's worth, so
        // that it keeps sending while the rest is read. A window smaller than two packets goes back in steps of
        // more than half of it. Only what was passed on is granted, so the client never has more than its
        // window in flight.
        const DWORD half = m_largestWindow / 2;
        // Take a largest window of 80000 and a packet limit of 16000: half is 40000 and the short
        // step 20000. With a largest window of 10000 the short step is 5001, just over half. It is
        // at least 1, so a grant is never triggered by zero bytes owed.
        const DWORD shortStep = std::max(std::min(m_localMaxPacket, half + 1), m_largestWindow / 4);
        const std::size_t unread = m_pump->BytesStillToRead();
        // The first test keeps the unsigned subtraction from wrapping. In the 80000 example, a
        // window of 60000 with 5000 unread bytes waits for 40000 owed; with 25000 unread, 20000 is
        // enough.
        const bool clientShort = m_localWindow < half || m_localWindow - half < unread;
        if (m_windowOwed >= (clientShort ? shortStep : std::max(shortStep, half)))
            due = std::exchange(m_windowOwed, 0);
    }
    // Called after m_lock is released, because AdjustWindow takes the pump's lock and then m_lock
    // itself. A due of 0 returns there at once.
    AdjustWindow(due);
}

DWORD Channel::GetLocalWindow()
{
    std::lock_guard guard(m_lock);
    return m_localWindow;
}

void Channel::Reply(BYTE type, bool wantReply)
{
    if (!wantReply)
        return;
    m_pump->Lock();
    {
        std::lock_guard guard(m_lock);
        // SSH replies carry no request number, so the peer matches them by order. The answer goes
        // into the oldest slot still at 0; if there is none it is dropped.
        for (BYTE& reply : m_replies)
            if (reply == 0)
            {
                reply = type;
                break;
            }
    }
    SendAnsweredReplies();
    m_pump->Unlock();
}

void Channel::RefuseRequest(bool wantReply)
{
    if (!wantReply)
        return;
    m_pump->Lock();
    {
        std::lock_guard guard(m_lock);
        // Queued behind requests still waiting: with the queue at 0, 100 nothing leaves until the
        // first is answered, and then 99, 100 go out together.
        m_replies.push_back(kFailure);
    }
    SendAnsweredReplies();
    m_pump->Unlock();
}

// Called with the pump's lock held, which keeps the replies in the order they leave the queue.
void Channel::SendAnsweredReplies()
{
    std::vector<BYTE> ready;
    {
        std::lock_guard guard(m_lock);
        while (!m_replies.empty() && m_replies.front() != 0)
        {
            // After a close or Abandon, answered replies are still taken off the queue but not
            // sent.
            if (!m_abandoned && !m_closeSent)
                ready.push_back(m_replies.front());
            m_replies.pop_front();
        }
    }
    for (const BYTE type : ready)
    {
        auto* packet = new SSHPacket(16);
        packet->Put_packet_type(type);
        packet->Put_uint32(m_remoteId);
        m_pump->SendPacket(packet);
    }
}

void Channel::ReplySuccess(bool wantReply)
{
    Reply(kSuccess, wantReply);
}

void Channel::ReplyFailure(bool wantReply)
{
    Reply(kFailure, wantReply);
}

void Channel::SendEof()
{
    m_pump->Lock();
    bool send = false;
    {
        std::lock_guard guard(m_lock);
        // EOF ends outgoing data, as SendData and NewDataPacket test the flag; window grants and
        // replies still go out.
        send = !m_eofSent && !m_closeSent && !m_abandoned;
        m_eofSent = true;
    }
    if (send)
    {
        auto* packet = new SSHPacket(16);
        packet->Put_packet_type(kEof);
        packet->Put_uint32(m_remoteId);
        m_pump->SendPacket(packet);
    }
    m_pump->Unlock();
}

void Channel::SetSink(IChannelSink* sink)
{
    // The new reference is taken before the old one is dropped, so setting the same sink again
    // cannot destroy it. The old sink is released outside m_lock because its Release may run code
    // of its own.
    if (sink != nullptr)
        sink->AddRef();
    IChannelSink* previous = nullptr;
    {
        std::lock_guard guard(m_lock);
        previous = m_sink;
        m_sink = sink;
    }
    if (previous != nullptr)
        previous->Release();
}

IChannelSink* Channel::GetSink()
{
    std::lock_guard guard(m_lock);
    // The reference is taken under the lock, so a SetSink on another thread cannot release the
    // sink first. The caller must release it.
    if (m_sink != nullptr)
        m_sink->AddRef();
    return m_sink;
}

void Channel::AddRemoteWindow(DWORD bytes)
{
    std::lock_guard guard(m_lock);
    // Stops at the 32-bit maximum instead of wrapping round to a small window.
    m_remoteWindow = bytes > 0xFFFFFFFFu - m_remoteWindow ? 0xFFFFFFFFu : m_remoteWindow + bytes;
}

bool Channel::ConsumeLocalWindow(DWORD bytes)
{
    std::lock_guard guard(m_lock);
    // False means the peer sent more than it was granted; the window is then left unchanged.
    if (bytes > m_localWindow)
        return false;
    m_localWindow -= bytes;
    return true;
}

void Channel::ExpectReply()
{
    std::lock_guard guard(m_lock);
    // Opens a slot, with 0 for not yet answered, that a later Reply fills. It has to be called in
    // the order the requests arrive.
    m_replies.push_back(0);
}

bool Channel::OnRemoteClose()
{
    std::lock_guard guard(m_lock);
    m_closeReceived = true;
    // True tells the caller that a close is still owed to the peer. The caller has to send it
    // itself, because m_closeSent is now set and Close would send nothing.
    bool answer = !m_closeSent;
    m_closeSent = true;
    return answer;
}

bool Channel::IsFinished()
{
    std::lock_guard guard(m_lock);
    return (m_closeSent && m_closeReceived) || m_abandoned;
}

// Hands the sink and its reference to the caller, who must release it. Later calls get null, so
// the close is reported to a sink at most once.
IChannelSink* Channel::TakeSinkForClose()
{
    std::lock_guard guard(m_lock);
    if (m_closeTold)
        return nullptr;
    m_closeTold = true;
    IChannelSink* sink = m_sink;
    m_sink = nullptr;
    return sink;
}

void Channel::Abandon()
{
    std::lock_guard guard(m_lock);
    m_abandoned = true;
    // With no window left, senders find nothing to spend; IsFinished turns true without a close
    // exchange.
    m_remoteWindow = 0;
}

void SendExitStatus(IPacketPump* pump, IChannel* channel, DWORD status)
{
    auto* packet = new SSHPacket(128);
    packet->Put_packet_type(98);
    packet->Put_uint32(channel->GetRemoteChannelId());
    packet->Put_string("exit-status");
    // The request asks for no reply, so none has to be awaited.
    packet->Put_boolean(false);
    packet->Put_uint32(status);
    pump->SendPacket(packet);
}
}
