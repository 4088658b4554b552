/*
 * Runs the server side of an SSH connection without touching a socket: received bytes go in,
 * encoded bytes collect in an output buffer, and an events interface tells the owner what
 * happened. Dispatch is the centre: it reads the identification line, decodes packets one by one,
 * answers key exchange itself and passes authentication and channel messages to service objects.
 * State is guarded by one lock, which is left around calls into services, send-completion handlers
 * and most events. Closing is recorded first and reported once, later. The order is Start, then
 * received bytes, with the output taken whenever it is announced.
 */
#include "SSH2/ServerTransportEngine.h"

#include "ConnectionControl.h"
#include "KeyCodec.h"
#include "MessageNumbers.h"
#include "OutputGate.h"

#include "SSH2/Algorithms.h"
#include "SSH2/KeyExchangeMethod.h"
#include "SSH2/PacketLayer.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/Service.h"
#include "SSH2/WireCore.h"
#include "SSH2/WireReader.h"

#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace SSH2
{
namespace
{
// These markers travel in the key exchange name list but name no method. The client's is looked
// for in its first KEXINIT, and the server's is added only to the server's first one.
constexpr char kStrictClient[] = "kex-strict-c-v00@openssh.com";
constexpr char kStrictServer[] = "kex-strict-s-v00@openssh.com";
constexpr char kExtInfoClient[] = "ext-info-c";
constexpr std::size_t kMaxIdentificationLine = 255;

// Returns null for a number without a name here, and Debug then writes the number instead: type 60
// becomes "message 60".
const char* MessageName(BYTE type)
{
    switch (type)
    {
    case 1: return "SSH_MSG_DISCONNECT";
    case 2: return "SSH_MSG_IGNORE";
    case 3: return "SSH_MSG_UNIMPLEMENTED";
    case 4: return "SSH_MSG_DEBUG";
    case 5: return "SSH_MSG_SERVICE_REQUEST";
    case 6: return "SSH_MSG_SERVICE_ACCEPT";
    case 7: return "SSH_MSG_EXT_INFO";
    case 20: return "SSH_MSG_KEXINIT";
    case 21: return "SSH_MSG_NEWKEYS";
    case 50: return "SSH_MSG_USERAUTH_REQUEST";
    case 51: return "SSH_MSG_USERAUTH_FAILURE";
    case 52: return "SSH_MSG_USERAUTH_SUCCESS";
    case 53: return "SSH_MSG_USERAUTH_BANNER";
    case 80: return "SSH_MSG_GLOBAL_REQUEST";
    case 81: return "SSH_MSG_REQUEST_SUCCESS";
    case 82: return "SSH_MSG_REQUEST_FAILURE";
    case 90: return "SSH_MSG_CHANNEL_OPEN";
    case 91: return "SSH_MSG_CHANNEL_OPEN_CONFIRMATION";
    case 92: return "SSH_MSG_CHANNEL_OPEN_FAILURE";
    case 93: return "SSH_MSG_CHANNEL_WINDOW_ADJUST";
    case 94: return "SSH_MSG_CHANNEL_DATA";
    case 95: return "SSH_MSG_CHANNEL_EXTENDED_DATA";
    case 96: return "SSH_MSG_CHANNEL_EOF";
    case 97: return "SSH_MSG_CHANNEL_CLOSE";
    case 98: return "SSH_MSG_CHANNEL_REQUEST";
    case 99: return "SSH_MSG_CHANNEL_SUCCESS";
    case 100: return "SSH_MSG_CHANNEL_FAILURE";
    default: return nullptr;
    }
}

bool Contains(const std::string& list, std::string_view name)
{
    // Compares whole entries, so a name that is only a prefix of a listed one doesn't match.
    for (const std::string& entry : SplitNameList(list))
        if (entry == name)
            return true;
    return false;
}

// In FIPS mode only approved algorithms are offered: no Curve25519, ChaCha20-Poly1305, Ed25519 or DSA.
bool FipsApproved(const std::string& name)
{
    return !name.starts_with("curve25519") && !name.starts_with("chacha20") && name != "ssh-ed25519" &&
           name != "ssh-dss";
}

std::string FipsFiltered(const std::string& list)
{
    // Outside FIPS mode the list passes through unchanged. Otherwise the order of the kept names
    // stays as it was, which matters because a name list is in order of preference.
    if (!IsFipsMode())
        return list;
    std::vector<std::string> kept;
    for (std::string& name : SplitNameList(list))
        if (FipsApproved(name))
            kept.push_back(std::move(name));
    return JoinNameList(kept);
}

std::string OrDefault(const std::string& configured, AlgorithmLookup lookup, bool includeNone)
{
    // The default is chosen before the FIPS filter runs. A configured list that validates but
    // holds only names the filter removes therefore comes out empty, not as the default.
    std::string list = ValidateAlgorithmList(configured, lookup);
    return FipsFiltered(list.empty() ? ProtocolListText(lookup, includeNone) : list);
}
}

ServerTransportEngine::SynchLock::SynchLock(ISynchObject* object)
    : m_object(object != nullptr ? object : new VCriticalSection())
{
    // A lock passed in gets a reference of its own, while one created here already belongs to this
    // object. The destructor can therefore release once in both cases.
    if (object != nullptr)
        m_object->AddRef();
}

ServerTransportEngine::SynchLock::~SynchLock()
{
    m_object->Release();
}

ISynchObject* ServerTransportEngine::GetLock()
{
    // The caller receives a reference of its own and must release it.
    m_lock.Get()->AddRef();
    return m_lock.Get();
}

ServerTransportEngine::ServerTransportEngine(Events& events, Config config, ISynchObject* lock,
                                             ITransportSink* transportSink)
    : m_events(events), m_config(std::move(config)), m_lock(lock), m_transportSink(transportSink)
{
    m_in.Reserve(64 * 1024);
    m_lastActivity = GetTickCount64();
    // Marked before any secret is stored; FinishExchange marks it again after moving a new buffer
    // in.
    m_sharedSecret.SetSensitive(true);
    m_rekeyBytes = GetKexTriggerBytes();
}

ServerTransportEngine::~ServerTransportEngine()
{
    if (m_service != nullptr)
    {
        // A service still present here was never stopped by FinishClose, which empties both
        // pointers when it takes the services over.
        m_service->Stop();
        m_service->Release();
    }
    if (m_connectionService != nullptr)
    {
        m_connectionService->Stop();
        m_connectionService->Release();
    }
    // Packets never written still tell their senders, which may hold references until they hear.
    for (SSHPacket* packet : m_heldDuringKex)
        NotifySent(packet);
    for (SSHPacket* packet : m_completions)
        NotifySent(packet);
    for (SSHPacket* packet : m_heldForConnection)
        packet->Release();
}

void ServerTransportEngine::NotifySent(SSHPacket* packet)
{
    // Uses up the caller's reference to the packet. The handler is foreign code that may call back
    // into the engine, so packets are first swapped out of the shared lists under the lock and
    // notified after it is left.
    void* context = nullptr;
    if (IPacketSender* sender = packet->GetSendCompleteHandler(&context))
        sender->OnSendComplete(packet, context);
    packet->Release();
}

void ServerTransportEngine::Start()
{
    std::lock_guard guard(m_lock);
    // Kept without CR LF, because the same text goes into the exchange hash; the line ending is
    // added only to the output.
    m_serverVersion = GetIdentificationString();
    m_out.AppendBytes(m_serverVersion.data(), m_serverVersion.size());
    m_out.AppendBytes("\r\n", 2);
    // The KEXINIT follows once the client's identification has come (ReceiveIdentification): a client that reads
    // the server's line before it sends its own (a scanner, a small device) finds nothing else waiting.
    NotifyOutput();
}

bool ServerTransportEngine::IsClosed() const
{
    std::lock_guard guard(m_lock);
    return m_closed;
}

void ServerTransportEngine::TakeOutput(SSHBuffer& out)
{
    std::lock_guard guard(m_lock);
    // The swap gives the caller the encoded bytes and leaves its emptied buffer behind for the
    // next output, so no bytes are copied.
    out.Clear();
    std::swap(out, m_out);
}

void ServerTransportEngine::NotifyOutput()
{
    // Called with the lock held, so OnOutputReady runs under it. An empty buffer raises no event.
    if (!m_out.IsEmpty())
        m_events.OnOutputReady();
}

bool ServerTransportEngine::Receive(const std::uint8_t* data, std::size_t length)
{
    // Returns false once the connection is closed, and the bytes are then dropped uncounted.
    std::unique_lock lock(m_lock);
    if (m_closed)
        return false;
    m_lastActivity = GetTickCount64();
    m_bytesReceived += length;
    return BufferAndDispatch(lock, data, length);
}

bool ServerTransportEngine::BufferAndDispatch(std::unique_lock<SynchLock>& lock, const std::uint8_t* data,
                                              std::size_t length)
{
    m_in.AppendBytes(data, length);
    // One dispatch at a time: while another thread dispatches, or the key exchange is being computed, the bytes
    // wait in the buffer for that thread or for the exchange's completion.
    if (m_dispatching || m_exchangeComputing)
        return true;
    return Dispatch(lock);
}

bool ServerTransportEngine::ReceiveInPlace(const std::uint8_t* data, std::size_t length, std::size_t& unconsumed)
{
    // Decodes straight from the caller's memory to save a copy. On return, unconsumed says how
    // many bytes at the end the caller must keep and present again at the start of its next call;
    // zero means the engine has consumed, copied or dropped them all.
    std::unique_lock lock(m_lock);
    unconsumed = 0;
    // Bytes presented a second time must not count twice. If 100 bytes came and 40 were left over,
    // a next call with 240 bytes adds only 200 to the received total.
    const std::size_t presentedAgain = std::exchange(m_keptByCaller, 0);
    if (m_closed)
        return false;
    m_lastActivity = GetTickCount64();
    m_bytesReceived += length - presentedAgain;
    // Bytes already buffered come first, and the identification line is read from the buffer.
    if (m_dispatching || m_exchangeComputing || !m_versionReceived || m_inPos != m_in.GetDataLength())
        return BufferAndDispatch(lock, data, length);
    m_view = data;
    m_viewLength = length;
    m_viewPos = 0;
    return Dispatch(lock, &unconsumed);
}

bool ServerTransportEngine::Dispatch(std::unique_lock<SynchLock>& lock, std::size_t* unconsumed)
{
    // Entered with the lock held and returns with it released. The flag stays set while the lock
    // is left inside the loop, so a second thread only adds bytes to the buffer and messages keep
    // their order.
    m_dispatching = true;
    while (!m_closed && !m_exchangeComputing)
    {
        if (!m_versionReceived)
        {
            if (!ReceiveIdentification())
                break;
            continue;
        }
        SSHPacket* packet = nullptr;
        if (!DecodePacket(packet))
            break;
        // Holds at most the one packet just handled, and stays empty when the engine dealt with it
        // itself or put it aside.
        std::vector<SSHPacket*> forService;
        HandlePacket(packet, forService);
        // Incoming bytes count toward the limit as well, so a connection that mostly receives
        // still gets new keys.
        CheckReKey();
        bool startService = !m_requestedService.empty() && CreateRequestedService(lock);
        if (!startService && forService.empty())
            continue;
        // Services are called without our lock, one message at a time, in order.
        Service* target = startService ? m_service : (m_authenticated ? m_connectionService : m_service);
        // Another thread may drop the engine's own reference while the lock is left, for instance
        // in FinishClose or AuthenticationComplete. This one keeps the service alive through the
        // calls below.
        if (target != nullptr)
            target->AddRef();
        std::vector<SSHPacket*> completions;
        completions.swap(m_completions);
        NotifyOutput();
        lock.unlock();
        for (SSHPacket* done : completions)
            NotifySent(done);
        // SERVICE_ACCEPT is already in the output at this point, so whatever the service sends
        // from Start follows it.
        if (startService && target != nullptr)
            target->Start();
        for (SSHPacket* message : forService)
        {
            if (target != nullptr && !m_closed)
                Guarded([&] { target->ProcessPacket(message); });
            message->Release();
        }
        if (target != nullptr)
            target->Release();
        lock.lock();
    }
    if (m_view != nullptr)
    {
        // Once the connection is over the rest is dropped. During the exchange's computation the rest waits in
        // the buffer for the dispatch its completion makes; otherwise only more bytes can make progress.
        const std::size_t rest = m_viewLength - m_viewPos;
        if (!m_closed && (m_exchangeComputing || unconsumed == nullptr))
            m_in.AppendBytes(m_view + m_viewPos, rest);
        else if (!m_closed)
            *unconsumed = m_keptByCaller = rest;
        m_view = nullptr;
        m_viewLength = m_viewPos = 0;
    }
    // The counter is atomic, so it can be changed and read without the lock; with the dispatch
    // over, it goes back to zero.
    m_stillToRead.store(0, std::memory_order_relaxed);
    m_dispatching = false;
    // Moving the tail after every packet would be costly, so it happens only when everything has
    // been read or more than 64 KiB lies before the read position. With 70,000 of 70,100 bytes
    // read, the last 100 move to the front.
    if (m_inPos != 0 && (m_inPos == m_in.GetDataLength() || m_inPos > 64 * 1024))
    {
        std::size_t rest = m_in.GetDataLength() - m_inPos;
        std::memmove(m_in.GetWritablePointer(), m_in.GetDataPointer() + m_inPos, rest);
        m_in.Resize(rest);
        m_inPos = 0;
    }
    NotifyOutput();
    std::vector<SSHPacket*> completions;
    completions.swap(m_completions);
    // The flag lets only one of this method and OnConnectionLost run FinishClose, whichever sees
    // the closed state first.
    bool report = m_closed && !m_closeReported;
    m_closeReported = m_closeReported || report;
    // Sampled before the lock is left, so the result tells whether the connection was open when
    // this dispatch ended; an event handler may have closed it since.
    bool open = !m_closed;
    // The event flags are taken and cleared under the lock but delivered after it is left, so each
    // is raised once and its handler may call back into the engine. They follow the order in which
    // a connection advances, and the close comes last.
    bool identified = std::exchange(m_identifiedEvent, false);
    bool kexReplied = std::exchange(m_kexRepliedEvent, false);
    bool kexCompleted = std::exchange(m_kexCompletedEvent, false);
    bool serviceStarted = std::exchange(m_serviceStartedEvent, false);
    lock.unlock();
    for (SSHPacket* done : completions)
        NotifySent(done);
    DeliverDebugLines();
    if (identified)
        m_events.OnIdentificationReceived();
    if (kexReplied)
        m_events.OnKeyExchangeReplied();
    if (kexCompleted)
        m_events.OnKeyExchangeComplete();
    if (serviceStarted)
        m_events.OnServiceRequested();
    if (report)
        FinishClose();
    return open;
}

void ServerTransportEngine::OnConnectionLost(DWORD messageId, const std::string& text)
{
    std::unique_lock lock(m_lock);
    // If the engine has already closed, the first reason stays and only the report may still be
    // due. A message id of zero is replaced by the general one for a lost connection.
    if (!m_closed)
        CloseLocked(messageId != 0 ? messageId : kConnectionLostId, text, false);
    bool report = !m_closeReported;
    m_closeReported = true;
    lock.unlock();
    if (report)
        FinishClose();
}

void ServerTransportEngine::FinishClose()
{
    Service* services[2] = {nullptr, nullptr};
    std::vector<SSHPacket*> completions;
    {
        std::lock_guard guard(m_lock);
        // Taking the pointers out under the lock means that neither the destructor nor a late
        // AuthenticationComplete stops or releases the same service again.
        services[0] = std::exchange(m_service, nullptr);
        services[1] = std::exchange(m_connectionService, nullptr);
        completions.swap(m_completions);
    }
    // The senders of packets already handed on hear of them while their services still run: a client that leaves
    // as soon as it reads its USERAUTH_SUCCESS may be seen gone before that write's completion, and the logon it
    // was told of is still reported (no connection service starts for it any more).
    for (SSHPacket* done : completions)
        NotifySent(done);
    // Every open channel hears of the end before the transport's own sink does.
    for (Service* service : services)
        if (service != nullptr)
        {
            service->Stop();
            service->Release();
        }
    m_events.OnClosed(m_closeId, m_closeText, m_closeReceived);
}

bool ServerTransportEngine::ReceiveIdentification()
{
    // RFC 4253 section 4.2: the line ends in CR LF (a lone LF is taken too).
    {
        // False means either that the line is incomplete or that the connection has just failed;
        // Dispatch leaves its loop in both cases.
        const std::uint8_t* begin = m_in.GetDataPointer() + m_inPos;
        std::size_t available = m_in.GetDataLength() - m_inPos;
        const void* newline = std::memchr(begin, '\n', available);
        if (newline == nullptr)
        {
            // Without this limit, a peer that never sends a newline could make the buffer grow
            // without end.
            if (available > kMaxIdentificationLine)
                FailLocked(kProtocolError, kMalformedPacketId, "identification line too long");
            return false;
        }
        std::size_t lineLength = static_cast<const std::uint8_t*>(newline) - begin;
        std::string line(reinterpret_cast<const char*>(begin), lineLength);
        // The newline is consumed but not part of the line. For "SSH-2.0-x" with CR LF the newline
        // is at index 10, the position moves by 11, and 9 characters remain once the CR is gone.
        m_inPos += lineLength + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kMaxIdentificationLine)
        {
            FailLocked(kProtocolError, kMalformedPacketId, "identification line too long");
            return false;
        }
        // Only a server may send other lines before its identification; a client starts with its own.
        if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-"))
        {
            FailLocked(kProtocolVersionNotSupported, kMalformedPacketId, "protocol version not supported");
            return false;
        }
        // Stored without its line ending, the form in which it enters the exchange hash.
        m_clientVersion = line;
        m_versionReceived = true;
        m_identifiedEvent = true;
        if (!m_kexInitSent)
            SendKexInit();
        return true;
    }
}

bool ServerTransportEngine::DecodePacket(SSHPacket*& packet)
{
    // Reads from the caller's memory while a view is set and from the engine's buffer otherwise,
    // and moves the matching position. True means a packet was produced. False means that more
    // bytes are needed or that FailLocked has closed the connection.
    std::size_t consumed = 0;
    PacketLayer::DecodeResult result =
        m_view != nullptr
            ? m_packets->Decode(m_view + m_viewPos, m_viewLength - m_viewPos, consumed, packet, m_successSent)
            : m_packets->Decode(m_in.GetDataPointer() + m_inPos, m_in.GetDataLength() - m_inPos, consumed, packet,
                                m_successSent);
    (m_view != nullptr ? m_viewPos : m_inPos) += consumed;
    m_bytesSinceKex += consumed;
    m_stillToRead.store(m_view != nullptr ? m_viewLength - m_viewPos : m_in.GetDataLength() - m_inPos,
                        std::memory_order_relaxed);
    switch (result)
    {
    case PacketLayer::DecodeResult::Packet:
        return true;
    case PacketLayer::DecodeResult::NeedMore:
        return false;
    case PacketLayer::DecodeResult::Undecryptable:
        FailLocked(kProtocolError, kMalformedPacketId, "packet could not be decrypted");
        return false;
    case PacketLayer::DecodeResult::BadLength:
        FailLocked(kProtocolError, kMalformedPacketId, "bad packet length");
        return false;
    case PacketLayer::DecodeResult::BadMac:
        FailLocked(kMacError, kBadMacId, "message authentication code incorrect");
        return false;
    case PacketLayer::DecodeResult::BadPadding:
        FailLocked(kProtocolError, kMalformedPacketId, "bad padding length");
        return false;
    case PacketLayer::DecodeResult::BadCompression:
        FailLocked(kCompressionError, kMalformedPacketId, "decompression failed");
        return false;
    }
    return false;
}

void ServerTransportEngine::HandlePacket(SSHPacket* packet, std::vector<SSHPacket*>& forService)
{
    // Takes over the packet: each path releases it, passes it on in forService or stores it in
    // m_heldForConnection. The checks before the switch refuse messages that the current stage of
    // the key exchange doesn't allow.
    BYTE type = 0;
    PacketExceptionController controller(packet);
    packet->Get_packet_type(type);
    Debug(0, type);
    // Passwords and keyboard-interactive answers: the packet's buffer is wiped when it is freed.
    if (type == kUserauthRequest || type == kUserauthInfoResponse)
        packet->SetSensitive(true);
    bool kexMessage = type == kKexInit || type == kNewKeys || (type >= kKexFirst && type <= kKexLast);
    // Under strict key exchange even IGNORE and DEBUG end the connection during the first
    // exchange. Only key exchange messages and DISCONNECT are accepted.
    if (m_strict && m_firstKex && !kexMessage && type != kDisconnect)
    {
        FailLocked(kProtocolError, kMalformedPacketId, "unexpected message during strict key exchange");
        packet->Release();
        return;
    }
    // From the client's KEXINIT until its NEWKEYS, only messages numbered up to DEBUG and those of
    // the exchange itself may arrive.
    if (m_peerInKex && !kexMessage && type > kDebug)
    {
        FailLocked(kProtocolError, kMalformedPacketId, "unexpected message during key exchange");
        packet->Release();
        return;
    }
    // The client guessed the method wrongly and sent its first exchange message early. Exactly one
    // such packet is dropped, and the next one counts as the real start.
    if (type >= kKexFirst && type <= kKexLast && m_ignoreGuess)
    {
        m_ignoreGuess = false;
        packet->Release();
        return;
    }
    switch (type)
    {
    case kDisconnect:
    {
        DWORD reason = 0;
        std::string description;
        packet->Get_uint32(reason);
        packet->Get_string(description);
        // Recorded as received from the peer, and no DISCONNECT is sent in return.
        CloseLocked(kDisconnectReceivedId, description, true);
        break;
    }
    case kIgnore:
    case kUnimplemented:
    case kDebug:
    case kExtInfo:
        break;
    case kServiceRequest:
        HandleServiceRequest(packet);
        break;
    case kKexInit:
        HandleKexInit(packet);
        break;
    case kNewKeys:
        // Only FinishExchange sets this state, so the client can't switch to new keys before the
        // server has computed them.
        if (m_kexState != KexState::AwaitingNewKeys)
            FailLocked(kProtocolError, kMalformedPacketId, "NEWKEYS out of order");
        else
            HandleNewKeys();
        break;
    default:
        if (type >= kKexFirst && type <= kKexLast)
        {
            // The first number of the range means two things: the older group request when the
            // method is a group exchange, and the client's public value otherwise. The method and
            // the state decide which handler gets it.
            if (m_kexState == KexState::AwaitingExchange && m_method->IsGroupExchange() &&
                (type == kKexDhGexRequest || type == kKexFirst))
                HandleGexRequest(packet, type == kKexFirst);
            else if ((m_kexState == KexState::AwaitingExchange && !m_method->IsGroupExchange() && type == kKexFirst) ||
                     (m_kexState == KexState::AwaitingGexInit && type == kKexDhGexInit))
                HandleExchangeInit(packet);
            else
                FailLocked(kProtocolError, kMalformedPacketId, "key exchange message out of order");
        }
        else if ((type >= kUserauthFirst && type <= kUserauthLast && m_service != nullptr && !m_successSent) ||
                 (type >= kConnectionFirst && type <= kConnectionLast && m_authenticated && !m_replayingHeld &&
                  m_connectionService != nullptr))
        {
            // The type was already read above, so the read position goes back for the service to
            // find the message from its type on.
            packet->Rewind(-1);
            forService.push_back(packet);
            return;
        }
        else if (type >= kConnectionFirst && type <= kConnectionLast && m_successSent &&
                 (!m_authenticated || m_replayingHeld))
        {
            // The client heard of its success before our own completion ran: keep its messages until it has
            // handed them on.
            packet->Rewind(-1);
            m_heldForConnection.push_back(packet);
            return;
        }
        else if (type >= kUserauthFirst && type <= kUserauthLast && m_successSent)
            break;
        else
        {
            auto* reply = new SSHPacket(16);
            reply->Put_packet_type(kUnimplemented);
            // The incoming sequence number has already moved past this packet, hence the minus
            // one. For the third packet, numbered 2, the counter stands at 3 and the reply names
            // 2.
            reply->Put_uint32(m_packets->SequenceIn() - 1);
            SendLocked(reply);
        }
        break;
    }
    packet->Release();
}

void ServerTransportEngine::SendKexInit()
{
    // Fetched anew for each exchange and kept in members, because HandleExchangeInit,
    // HandleGexRequest and SendExtInfo must work with the same keys, algorithms and primes that
    // this KEXINIT was built from.
    m_hostKeys = GetHostKeys();
    m_publicKeyAlgorithms = GetPublicKeyAlgorithmList();
    m_primes = GetPrimes();

    std::vector<std::string> kex;
    // Group exchange is offered only when there are primes to choose from, since HandleGexRequest
    // would otherwise have to refuse the client's request.
    for (std::string& name : SplitNameList(OrDefault(m_config.kexMethods, GetKeyExchangeMethod, false)))
        if ((m_primes && !m_primes->IsEmpty()) || name.find("group-exchange") == std::string::npos)
            kex.push_back(std::move(name));
    if (m_firstKex)
        kex.emplace_back(kStrictServer);

    auto* packet = new SSHPacket(1024);
    packet->Put_packet_type(kKexInit);
    RAND_bytes(packet->Extend(16), 16);
    // Ten name lists follow in the fixed order of the protocol: key exchange, host key, then
    // ciphers, MACs, compression and languages, each for client to server before server to client.
    // Negotiate and GetClientList rely on these positions.
    packet->Put_string(JoinNameList(kex));
    packet->Put_string(FipsFiltered(JoinNameList(HostKeyAlgorithms(*m_hostKeys, *m_publicKeyAlgorithms))));
    packet->Put_string(OrDefault(m_config.ciphersClientToServer, GetCipherAlgorithm, false));
    packet->Put_string(OrDefault(m_config.ciphersServerToClient, GetCipherAlgorithm, false));
    packet->Put_string(OrDefault(m_config.macsClientToServer, GetMacAlgorithm, false));
    packet->Put_string(OrDefault(m_config.macsServerToClient, GetMacAlgorithm, false));
    std::string compressionIn = ValidateAlgorithmList(m_config.compressionsClientToServer, GetCompressionAlgorithm);
    std::string compressionOut = ValidateAlgorithmList(m_config.compressionsServerToClient, GetCompressionAlgorithm);
    packet->Put_string(compressionIn.empty() ? std::string("none") : compressionIn);
    packet->Put_string(compressionOut.empty() ? std::string("none") : compressionOut);
    packet->Put_string(std::string_view());
    packet->Put_string(std::string_view());
    packet->Put_boolean(false);
    packet->Put_uint32(0);
    // The exact payload is kept because it enters the exchange hash and because Negotiate reads
    // the server's lists back from it.
    m_serverKexInit.Assign(ByteView(packet->GetPayloadPointer(), packet->GetDataLength() - SSHPacket::kHeaderLength));
    // From here on SendLocked holds back service, authentication and channel messages until
    // FinishExchange clears the flag.
    m_kexInitSent = true;
    Encode(packet);
    packet->Release();
}

void ServerTransportEngine::HandleKexInit(SSHPacket* packet)
{
    if (m_peerInKex)
    {
        FailLocked(kProtocolError, kMalformedPacketId, "second KEXINIT during key exchange");
        return;
    }
    // Packets are numbered from zero, so the check for strict mode below expects zero here when
    // nothing came before the KEXINIT.
    std::uint32_t sequence = m_packets->SequenceIn() - 1;
    // The payload is copied whole for the exchange hash, before the lists are parsed out of the
    // packet.
    m_clientKexInit.Assign(ByteView(packet->GetPayloadPointer(), packet->GetPayloadLength()));
    std::vector<std::string> lists;
    bool guessFollows = false;
    if (!ReadKexInit(packet, lists, guessFollows))
    {
        FailLocked(kProtocolError, kMalformedPacketId, "malformed KEXINIT");
        return;
    }
    m_clientLists = std::move(lists);
    m_peerInKex = true;
    if (m_firstKex)
    {
        // Both markers count only in the first exchange; a later KEXINIT leaves these settings as
        // they are.
        m_strict = Contains(m_clientLists[0], kStrictClient);
        m_extInfo = Contains(m_clientLists[0], kExtInfoClient);
        // With strict key exchange the client's KEXINIT must have been its first packet.
        if (m_strict && sequence != 0)
        {
            FailLocked(kProtocolError, kMalformedPacketId, "KEXINIT was not the first packet");
            return;
        }
    }
    // False when the server has already sent its own KEXINIT, as in the first exchange or one it
    // started. When the client starts a new exchange, this is the server's answer.
    if (!m_kexInitSent)
        SendKexInit();
    std::string failed;
    if (!Negotiate(failed))
    {
        m_negotiatedValid = true;
        FailLocked(kKeyExchangeFailed, kNegotiationFailedId, "no matching " + failed + " found", failed);
        return;
    }
    m_negotiatedValid = true;
    if (guessFollows)
    {
        // A guess is right only if the client's first key exchange method and its first host key
        // algorithm are both the negotiated ones. If its list is "a,b" and b was chosen, its next
        // exchange packet is dropped.
        std::vector<std::string> clientKex = SplitNameList(m_clientLists[0]);
        std::vector<std::string> clientHostKeys = SplitNameList(m_clientLists[1]);
        m_ignoreGuess = clientKex.empty() || clientKex[0] != m_negotiated.kex || clientHostKeys.empty() ||
                        clientHostKeys[0] != m_negotiated.hostKey;
    }
    m_method = KeyExchangeMethod::Create(m_negotiated.kex);
    m_kexState = KexState::AwaitingExchange;
}

bool ServerTransportEngine::Negotiate(std::string& failedCategory)
{
    // Matches against the KEXINIT as it was sent, not against the configuration, so filtering and
    // defaults applied in SendKexInit are taken into account.
    WireReader reader(m_serverKexInit.View());
    std::uint8_t type = 0;
    ByteView cookie;
    std::vector<std::string> server(10);
    reader.GetByte(type);
    reader.GetBytes(16, cookie);
    for (std::string& list : server)
        reader.GetString(list);
    return NegotiateKexInit(m_clientLists, server, m_negotiated, failedCategory);
}

void ServerTransportEngine::HandleGexRequest(SSHPacket* packet, bool old)
{
    // The older request carries only the preferred size, so these bounds stand in for the rest:
    // 2048 passes, while 512 is below the minimum and refused.
    DWORD min = 1024, n = 0, max = 8192;
    bool ok = old ? packet->Get_uint32(n) : packet->Get_uint32(min) && packet->Get_uint32(n) && packet->Get_uint32(max);
    if (!ok || min > n || n > max)
    {
        FailLocked(kProtocolError, kMalformedPacketId, "malformed group exchange request");
        return;
    }
    // The bounds are narrowed only for the choice of a group. A request for 512, 2048 and 16384
    // searches from 1024 to 8192.
    if (!m_primes || !m_method->ChooseGroup(*m_primes, std::max<DWORD>(min, 1024), n, std::min<DWORD>(max, 8192)))
    {
        FailLocked(kKeyExchangeFailed, kNegotiationFailedId, "no group of a suitable size", "group size");
        return;
    }
    // The hash must cover the values as the client sent them, not the narrowed ones, so that both
    // sides compute the same result. The older form contributes only the preferred size, and the
    // chosen group follows in both.
    m_gexHashPart.Clear();
    if (!old)
        m_gexHashPart.AppendUint32(min);
    m_gexHashPart.AppendUint32(n);
    if (!old)
        m_gexHashPart.AppendUint32(max);
    m_method->AppendGroup(m_gexHashPart);
    auto* reply = new SSHPacket(2048);
    reply->Put_packet_type(kKexDhGexGroup);
    m_method->AppendGroup(*reply);
    SendLocked(reply);
    m_kexState = KexState::AwaitingGexInit;
}

// The exchange's arithmetic and the host-key signature run without the connection's lock, on the worker pool
// when there is one, so that an I/O thread never waits for them.
struct ServerTransportEngine::ExchangeWork
{
    // This and the next three fields are inputs, copied under the lock so that the worker needn't
    // read connection state that is guarded by it.
    std::vector<std::uint8_t> clientPublic;
    // The shared reference keeps the key alive for the worker, whatever happens to the engine's
    // own list.
    std::shared_ptr<const PrivateKey> hostKey;
    SSHBuffer hashPrefix;
    std::string signatureAlgorithm;
    // ComputeExchange writes this and the fields after it, and FinishExchange reads them once the
    // lock is held again.
    SSHBuffer serverPublic;
    SSHBuffer sharedSecret;
    SSHBuffer exchangeHash;
    SSHBuffer signature;
    bool ok = false;
};

void ServerTransportEngine::HandleExchangeInit(SSHPacket* packet)
{
    ByteView clientPublic;
    // Bytes left over after the public value make the message invalid.
    bool ok = packet->Get_string(clientPublic) && packet->GetRemaining() == 0;
    if (ok && m_method->PublicIsMpint())
    {
        // An mpint: the sign bit must be clear; leading zeros are not part of the value.
        ok = clientPublic.empty() || (clientPublic[0] & 0x80) == 0;
        // For the bytes 00 00 9A the sign test looks at the first 00 and passes, and the value
        // becomes 9A. A value that starts with 9A itself is refused as negative.
        while (!clientPublic.empty() && clientPublic[0] == 0)
            clientPublic = clientPublic.subspan(1);
    }
    auto work = std::make_shared<ExchangeWork>();
    // Compares signature algorithms and not key types, because a key type may offer several. If
    // more than one key fits, the last in the list is used.
    for (const auto& key : *m_hostKeys)
        if (Contains(KeyCodec::SignatureAlgorithmsFor(key->GetKeyType()), m_negotiated.hostKey))
            work->hostKey = key;
    if (!ok || !work->hostKey)
    {
        FailLocked(kKeyExchangeFailed, kKeyExchangeFailedId, "key exchange failed");
        return;
    }
    work->clientPublic.assign(clientPublic.begin(), clientPublic.end());
    work->signatureAlgorithm = m_negotiated.hostKey;
    // The order is set by the protocol, client before server in each pair, and any change gives a
    // hash the client won't accept. The public values and the shared secret are added later by
    // ComputeExchangeHash.
    work->hashPrefix.AppendString(m_clientVersion);
    work->hashPrefix.AppendString(m_serverVersion);
    work->hashPrefix.AppendString(m_clientKexInit.View());
    work->hashPrefix.AppendString(m_serverKexInit.View());
    work->hashPrefix.AppendString(work->hostKey->GetBlob().View());
    if (m_method->IsGroupExchange())
        work->hashPrefix.AppendBytes(m_gexHashPart.GetDataPointer(), m_gexHashPart.GetDataLength());
    // Without a worker the whole exchange runs here, in the dispatching thread and under the lock.
    if (!m_offload)
    {
        ComputeExchange(*work);
        FinishExchange(*work);
        return;
    }
    // Set before the work is handed over, so Dispatch stops after this packet. That also keeps
    // m_method in place while the worker uses it without the lock. The work holds a plain pointer
    // to the engine, so whoever supplies m_offload must keep the engine alive until it has run.
    m_exchangeComputing = true;
    m_offload([this, work] {
        ComputeExchange(*work);
        std::unique_lock lock(m_lock);
        m_exchangeComputing = false;
        FinishExchange(*work);
        // Bytes that came during the computation may already hold complete packets, and no further
        // read need follow to wake them, so they are dispatched here. If another thread is inside
        // its loop, it sees the cleared flag on its next turn and goes on itself.
        if (!m_dispatching)
            Dispatch(lock);
        else
            NotifyOutput();
    });
}

void ServerTransportEngine::ComputeExchange(ExchangeWork& work)
{
    work.sharedSecret.SetSensitive(true);
    // The steps depend on each other: the hash needs the shared secret, and the signature needs
    // the hash. The first failure skips the rest and leaves ok false.
    work.ok = m_method->Respond(work.clientPublic, work.serverPublic, work.sharedSecret) &&
              m_method->ComputeExchangeHash(work.hashPrefix, work.clientPublic, work.serverPublic.View(),
                                            work.sharedSecret, work.exchangeHash) &&
              work.hostKey->Sign(work.signatureAlgorithm, work.exchangeHash.View(), work.signature);
}

void ServerTransportEngine::FinishExchange(ExchangeWork& work)
{
    // Runs with the lock held. The connection may have ended while the worker was computing, and
    // the result is then dropped.
    if (m_closed)
        return;
    if (!work.ok)
    {
        FailLocked(kKeyExchangeFailed, kKeyExchangeFailedId, "key exchange failed");
        return;
    }
    m_exchangeHash = work.exchangeHash;
    // The first exchange's hash remains the session identifier for the whole connection, and later
    // exchanges change only m_exchangeHash.
    if (m_firstKex)
        m_sessionId = m_exchangeHash;
    m_sharedSecret = std::move(work.sharedSecret);
    m_sharedSecret.SetSensitive(true);

    auto* reply = new SSHPacket(4096);
    reply->Put_packet_type(m_method->IsGroupExchange() ? kKexDhGexReply : kKexFirst + 1);
    reply->Put_packet(work.hostKey->GetBlob());
    if (m_method->PublicIsMpint())
        reply->Put_mpint(work.serverPublic.View());
    else
        reply->Put_string(work.serverPublic.View());
    reply->Put_packet(work.signature);
    // The reply and NEWKEYS must still leave under the old keys. SendLocked encodes both at once,
    // since their types aren't among those it holds back, and only then does DeriveKeys switch the
    // outgoing direction.
    SendLocked(reply);
    if (m_firstKex)
        m_kexRepliedEvent = true;

    auto* newKeys = new SSHPacket(8);
    newKeys->Put_packet_type(kNewKeys);
    SendLocked(newKeys);
    if (!DeriveKeys(true))
    {
        FailLocked(kKeyExchangeFailed, kKeyExchangeFailedId, "key derivation failed");
        return;
    }
    // Strict mode restarts the numbering right after NEWKEYS, so the next packet sent has to be
    // the first under the new keys.
    if (m_strict)
        m_packets->ResetSequenceOut();
    // Must be cleared before the held packets go out, or SendLocked would put them back in the
    // queue.
    m_kexInitSent = false;
    if (m_firstKex && m_extInfo)
        SendExtInfo();
    std::deque<SSHPacket*> held;
    held.swap(m_heldDuringKex);
    m_heldBytes = 0;
    // Sent in their original order. However many bytes this is, it can't start another exchange,
    // because m_peerInKex stays set until the client's NEWKEYS and stops CheckReKey.
    for (SSHPacket* waiting : held)
        SendLocked(waiting);
    m_kexState = KexState::AwaitingNewKeys;
}

void ServerTransportEngine::HandleNewKeys()
{
    // Changes only the incoming direction, as the outgoing one changed in FinishExchange. It must
    // come before the secret is cleared and the method dropped below, since both are needed to
    // derive the keys.
    if (!DeriveKeys(false))
    {
        FailLocked(kKeyExchangeFailed, kKeyExchangeFailedId, "key derivation failed");
        return;
    }
    if (m_strict)
        m_packets->ResetSequenceIn();
    m_sharedSecret.Clear();
    m_peerInKex = false;
    m_kexState = KexState::Idle;
    m_firstKex = false;
    m_method.reset();
    // Traffic of the exchange itself doesn't count toward the next one.
    m_bytesSinceKex = 0;
    m_kexCompletedEvent = true;
}

bool ServerTransportEngine::DeriveKeys(bool outgoing)
{
    // The server sends with the server-to-client algorithms and receives with the client-to-server
    // ones.
    const NegotiatedAlgorithms& n = m_negotiated;
    return m_packets->InstallKeys(outgoing, !outgoing, outgoing ? n.cipherServerToClient : n.cipherClientToServer,
                                  outgoing ? n.macServerToClient : n.macClientToServer,
                                  outgoing ? n.compressionServerToClient : n.compressionClientToServer,
                                  m_config.compressionLevel, m_method->DigestName(), m_sharedSecret,
                                  m_exchangeHash, m_sessionId);
}

void ServerTransportEngine::SendExtInfo()
{
    auto* packet = new SSHPacket(256);
    packet->Put_packet_type(kExtInfo);
    // The number of extensions that follow, here one name with its value. It must change if
    // another is added.
    packet->Put_uint32(1);
    packet->Put_string("server-sig-algs");
    packet->Put_string(AcceptedSignatureAlgorithms(*m_publicKeyAlgorithms));
    SendLocked(packet);
}

void ServerTransportEngine::HandleServiceRequest(SSHPacket* packet)
{
    std::string name;
    if (!packet->Get_string(name))
    {
        FailLocked(kProtocolError, kMalformedPacketId, "malformed service request");
        return;
    }
    // A client that starts its authentication over on the same connection asks again: the running
    // authentication goes on and the request is accepted once more.
    if (m_service != nullptr && !m_successSent && !m_authenticated && name == "ssh-userauth")
    {
        SendServiceAccept(name);
        return;
    }
    // A request is accepted only after the first key exchange, for the one known service name,
    // with none running or waiting to be created.
    if (m_service != nullptr || m_firstKex || name != "ssh-userauth" || !m_requestedService.empty() ||
        Service::FindFactory(name.c_str()) == nullptr)
    {
        FailLocked(kServiceNotAvailable, kMalformedPacketId, "service not available");
        return;
    }
    // The factory is the caller's code: it runs once our lock is left (Receive).
    m_requestedService = name;
}

bool ServerTransportEngine::CreateRequestedService(std::unique_lock<SynchLock>& lock)
{
    // Emptied first, so that one request creates one service. The lock is left while the factory
    // runs and is held again on return, on success and failure alike.
    std::string name = std::exchange(m_requestedService, {});
    Service::Factory factory = Service::FindFactory(name.c_str());
    lock.unlock();
    Service* service = factory != nullptr ? factory(m_pumpFace) : nullptr;
    lock.lock();
    // The connection may have closed while the lock was left. The new service is then released
    // without being started, and FailLocked does nothing because the first reason stands.
    if (service == nullptr || m_closed)
    {
        if (service != nullptr)
            service->Release();
        FailLocked(kServiceNotAvailable, kMalformedPacketId, "service not available");
        return false;
    }
    SendServiceAccept(name);
    m_service = service;
    m_serviceStartedEvent = true;
    return true;
}

void ServerTransportEngine::SendServiceAccept(const std::string& name)
{
    auto* accept = new SSHPacket(64);
    accept->Put_packet_type(kServiceAccept);
    accept->Put_string(name);
    SendLocked(accept);
}

void ServerTransportEngine::SendLocked(SSHPacket* packet)
{
    // Takes over the caller's reference in every case, and must be called with the lock held.
    if (m_closed)
    {
        // Not sent, but its sender still hears, outside our lock like every other completion.
        if (packet->GetSendCompleteHandler(nullptr) != nullptr)
            m_completions.push_back(packet);
        else
            packet->Release();
        return;
    }
    BYTE type = packet->GetPayloadPointer()[0];
    // A KEXINIT is out, so these messages wait until the new outgoing keys are in use. Transport
    // messages and those of the exchange itself pass.
    if (m_kexInitSent && (type == kServiceRequest || type == kServiceAccept || type >= kUserauthFirst))
    {
        m_heldDuringKex.push_back(packet);
        m_heldBytes += packet->GetDataLength();
        return;
    }
    Encode(packet);
    // A packet whose sender wants to hear is kept until its completion is delivered outside the
    // lock; others are finished with as soon as they are encoded.
    if (packet->GetSendCompleteHandler(nullptr) != nullptr)
        m_completions.push_back(packet);
    else
        packet->Release();
    CheckReKey();
}

void ServerTransportEngine::CheckReKey()
{
    // Bytes in both directions count together, and the limit must be exceeded: with 1000, the
    // exchange starts at 1001. A limit of zero turns this off. The other conditions prevent a
    // second exchange from starting while one is running or before the first is complete.
    if (m_rekeyBytes != 0 && m_bytesSinceKex > m_rekeyBytes && !m_kexInitSent && m_kexState == KexState::Idle &&
        !m_peerInKex && !m_firstKex && !m_closed)
        SendKexInit();
}

void ServerTransportEngine::Debug(unsigned kind, BYTE type)
{
    // Kind 0 marks a received message and 1 a sent one. Lines are collected under the lock and
    // handed out later by DeliverDebugLines, because the event must not run inside it.
    if (m_debugLevel == 0)
        return;
    const char* name = MessageName(type);
    m_debugLines.emplace_back(kind, name != nullptr ? std::string(name) : "message " + std::to_string(type));
    m_debugLinesWaiting.store(true, std::memory_order_relaxed);
}

void ServerTransportEngine::DeliverDebugLines()
{
    // Spares the lock in the usual case of no lines. Relaxed order is enough, as the lines
    // themselves are guarded by the lock. A line added just after this exchange may go out now,
    // and the flag it set then causes one empty pass.
    if (!m_debugLinesWaiting.exchange(false, std::memory_order_relaxed))
        return;
    std::vector<std::pair<unsigned, std::string>> lines;
    {
        std::lock_guard guard(m_lock);
        lines.swap(m_debugLines);
    }
    for (const auto& [kind, text] : lines)
        m_events.OnDebug(kind, text);
}

void ServerTransportEngine::Encode(SSHPacket* packet)
{
    BYTE type = packet->GetPayloadPointer()[0];
    Debug(1, type);
    // Appends the protected packet to the output and returns the bytes added, with zero meaning
    // failure. The success flag is still the old one here, so USERAUTH_SUCCESS itself goes out
    // under the earlier compression rule.
    std::size_t wire = m_packets->Encode(*packet, m_out, m_successSent);
    if (wire == 0)
    {
        FailLocked(kProtocolError, kMalformedPacketId, "packet could not be protected");
        return;
    }
    m_lastActivity = GetTickCount64();
    m_bytesSinceKex += wire;
    m_bytesSent += wire;
    // Delayed compression starts with the packet after the one that tells the client it is authenticated.
    if (type == kUserauthSuccess)
        m_successSent = true;
}

void ServerTransportEngine::SendPacket(SSHPacket* packet)
{
    std::lock_guard guard(m_lock);
    SendLocked(packet);
    NotifyOutput();
}

void ServerTransportEngine::StartKeyReExchange()
{
    std::lock_guard guard(m_lock);
    // Does nothing before the first exchange has completed or while another is running; the
    // request isn't remembered.
    if (m_closed || m_kexInitSent || m_kexState != KexState::Idle || m_firstKex)
        return;
    SendKexInit();
    NotifyOutput();
}

void ServerTransportEngine::SendNoOp()
{
    auto* packet = new SSHPacket(16);
    packet->Put_packet_type(kIgnore);
    packet->Put_string(std::string_view());
    SendPacket(packet);
}

void ServerTransportEngine::Disconnect(DWORD reason, IReportMessageParams* message, IReportMessageParams*, bool)
{
    std::string text;
    // Without a message, or with message id zero, the peer gets an empty text.
    if (message != nullptr && message->GetMessageId() != 0)
        text = Utf16ToUtf8(message->GetTextOneLine());
    DisconnectWithText(reason, text);
}

void ServerTransportEngine::Abort()
{
    std::lock_guard guard(m_lock);
    // Closes without telling the peer: no DISCONNECT is queued.
    CloseLocked(0, {}, false);
}

void ServerTransportEngine::DisconnectWithText(DWORD reason, const std::string& text)
{
    std::lock_guard guard(m_lock);
    if (m_closed)
        return;
    // Only queues the DISCONNECT and records the end. FinishClose is run by a dispatch that ends
    // afterwards or by OnConnectionLost.
    FailLocked(reason, 0, text);
    NotifyOutput();
}

void ServerTransportEngine::FailLocked(DWORD reason, DWORD messageId, const std::string& text,
                                       const std::string& closeText)
{
    if (m_closed)
        return;
    // A DISCONNECT makes sense only after the server's identification line has been queued, which
    // Start does.
    if (m_versionReceived || !m_serverVersion.empty())
    {
        auto* packet = new SSHPacket(64 + text.size());
        packet->Put_packet_type(kDisconnect);
        packet->Put_uint32(reason);
        packet->Put_string(text);
        packet->Put_string(std::string_view());
        Encode(packet);
        packet->Release();
    }
    // The peer reads text, while the owner gets closeText when there is one. A failed negotiation
    // tells the peer the full sentence and the owner just the category.
    CloseLocked(messageId, closeText.empty() ? text : closeText, false);
}

void ServerTransportEngine::CloseLocked(DWORD messageId, const std::string& text, bool received)
{
    // The first reason wins, so a failure that follows from an earlier one can't replace it in the
    // report.
    if (m_closed)
        return;
    m_closed = true;
    m_closeId = messageId;
    m_closeText = text;
    m_closeReceived = received;
}

void ServerTransportEngine::StartService(Service* service)
{
    // Asked before the lock is taken, so this event handler doesn't run under it.
    const DWORD roundTrip = m_events.MinRoundTripMicroseconds();
    std::lock_guard guard(m_lock);
    service->AddRef();
    if (m_connectionService != nullptr)
        m_connectionService->Release();
    // Only stored here, with a reference of its own. AuthenticationComplete starts it, and until
    // then GetConnectionService returns null.
    m_connectionService = service;
    m_outputGate = OutputGateOf(service);
    if (m_outputGate != nullptr)
        m_outputGate->Attach([this] {
            std::lock_guard guard(m_lock);
            // The backlog the gate works with: encoded bytes nobody has taken yet plus those
            // waiting for a key exchange. With 3000 and 500 bytes it is 3500.
            return m_out.GetDataLength() + m_heldBytes;
        }, roundTrip);
}

void ServerTransportEngine::AuthenticationComplete()
{
    Service* userauth = nullptr;
    Service* connection = nullptr;
    {
        std::lock_guard guard(m_lock);
        // A second call changes nothing, so the services are stopped and started once.
        if (m_authenticated)
            return;
        m_authenticated = true;
        // Set together with m_authenticated under one lock, so that no new message can reach the
        // connection service ahead of those held for it.
        m_replayingHeld = true;
        userauth = std::exchange(m_service, nullptr);
        connection = m_connectionService;
        // FinishClose on another thread may release the engine's reference while this method works
        // without the lock.
        if (connection != nullptr)
            connection->AddRef();
    }
    if (userauth != nullptr)
    {
        userauth->Stop();
        userauth->Release();
    }
    m_events.OnAuthenticated();
    if (connection != nullptr)
        connection->Start();
    // A dispatching thread keeps holding what arrives until the held messages are all handed on; only then
    // do new ones go straight to the service.
    for (;;)
    {
        std::deque<SSHPacket*> held;
        {
            std::lock_guard guard(m_lock);
            // The empty check and the clearing of the flag share one hold of the lock, so no
            // message can slip in between. If three were held and a fourth arrives while they are
            // handed on, a second pass takes it.
            if (m_heldForConnection.empty())
            {
                m_replayingHeld = false;
                break;
            }
            held.swap(m_heldForConnection);
        }
        for (SSHPacket* packet : held)
        {
            if (connection != nullptr)
                Guarded([&] { connection->ProcessPacket(packet); });
            packet->Release();
        }
    }
    if (connection != nullptr)
        connection->Release();
}

void ServerTransportEngine::Guarded(const std::function<void()>& work)
{
    // Runs service code and turns an exception into the end of the connection instead of letting
    // it leave the calling thread. Must be called without the lock, as the handlers take it.
    std::string fault;
    try
    {
        work();
        return;
    }
    catch (const SSHPacketError&)
    {
        std::lock_guard guard(m_lock);
        FailLocked(kProtocolError, kMalformedPacketId, "malformed packet");
        NotifyOutput();
        return;
    }
    catch (const std::exception& error)
    {
        fault = error.what();
    }
    catch (...)
    {
        fault = "unknown fault";
    }
    // The peer learns only that the server gave up; the fault itself goes to the log with the connection's end.
    std::lock_guard guard(m_lock);
    FailLocked(kByApplication, kInternalFaultId, "internal error", fault);
    NotifyOutput();
}

void ServerTransportEngine::DeliverSendCompletions()
{
    // Hands on what has gathered since the last dispatch: debug lines first, then send
    // completions, then the gate's chance to release more output.
    DeliverDebugLines();
    std::vector<SSHPacket*> completions;
    std::shared_ptr<OutputGate> gate;
    {
        std::lock_guard guard(m_lock);
        completions.swap(m_completions);
        // Copied under the lock, so the gate stays alive for the call below even if StartService
        // replaces it meanwhile.
        gate = m_outputGate;
    }
    for (SSHPacket* done : completions)
        NotifySent(done);
    if (gate != nullptr)
        Guarded([&] { gate->Drained(); });
}

Service* ServerTransportEngine::GetConnectionService()
{
    std::lock_guard guard(m_lock);
    // The pointer comes without a reference for the caller.
    return m_authenticated ? m_connectionService : nullptr;
}

std::string ServerTransportEngine::GetNegotiated(int category) const
{
    std::lock_guard guard(m_lock);
    // Set after the first negotiation, failed or not; before it the answer is empty.
    if (!m_negotiatedValid)
        return {};
    switch (category)
    {
    case 0:
        return m_negotiated.kex;
    case 1:
        return m_negotiated.hostKey;
    case 2:
        // For ciphers, MACs and compression the client-to-server choice is the one returned.
        return m_negotiated.cipherClientToServer;
    case 3:
        return m_negotiated.macClientToServer;
    case 4:
        return m_negotiated.compressionClientToServer;
    default:
        return {};
    }
}

std::string ServerTransportEngine::GetClientList(int category) const
{
    // Maps a category to its place among the ten lists of a KEXINIT, again taking client to
    // server: MACs are category 3 and list 4, because lists 2 and 3 are both ciphers.
    static const int kIndex[] = {0, 1, 2, 4, 6};
    std::lock_guard guard(m_lock);
    // The list count is checked because there are no lists until the client's first KEXINIT has
    // been read; the answer is empty then.
    if (category < 0 || category > 4 || m_clientLists.size() != 10)
        return {};
    return m_clientLists[kIndex[category]];
}
}
