/*
 * Carries RADIUS requests over UDP for RadiusQuery dialogues and matches the answers to them.
 * Start looks the server up and OnHostname opens the first socket. Register queues a dialogue,
 * GrantWaiting gives it one of a socket's 256 Identifiers, and Send writes its packet; an answer,
 * the timer, Unregister or Stop frees the Identifier again. m_lock guards sockets, slots, queue
 * and counts. What the dialogues are to be told is collected under the lock and called after it is
 * left, so they may call back in.
 */
#include "RadiusClient.h"

#include "KbdAuthMessages.h"
#include "KbdAuthPlugin.h"
#include "RadiusConfig.h"
#include "RadiusPacket.h"
#include "RadiusQuery.h"

#include "Server/IDravik.h"

#include "Config/CorvaneConfig.h"
#include "Core/VInterfacePtr.h"
#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"
#include "IO/IReportMessageParams.h"
#include "IO/InterfaceIds.h"
#include "IO/VBasicBuffer.h"

#include "Win32/Errors.h"
#include "Win32/Winsock.h"

#include <ctime>
#include <memory>
#include <vector>

namespace
{
// RADIUS limits a packet to 4096 octets, so one buffer holds a whole packet.
constexpr DWORD kReceiveBufferSize = 4096;
// The system's ERROR_OPERATION_ABORTED, with which a pending receive ends when its socket is
// closed.
constexpr DWORD kReceiveAborted = 995;

LONG64 Now()
{
    return static_cast<LONG64>(std::time(nullptr));
}

// The context of a socket's sends: its serial number and the Identifier.
void* SendContext(DWORD serial, BYTE identifier)
{
    // Serial 3 and Identifier 5 give 3 * 256 + 5 = 773, which RequestOfContext splits into 3 and 5
    // again.
    return reinterpret_cast<void*>((static_cast<ULONG_PTR>(serial) << 8) | identifier);
}

RadiusRequestId RequestOfContext(void* context)
{
    const auto value = reinterpret_cast<ULONG_PTR>(context);
    return {static_cast<DWORD>(value >> 8), static_cast<BYTE>(value & 0xFF)};
}

VUnicodeString ErrorText(DWORD error)
{
    VReportMessageParams message(error);
    return VUnicodeString(message.GetTextOneLine());
}

bool RadiusEnabled()
{
    VInterfacePtr<RadiusConfig> config = VInterfacePtr<RadiusConfig>::Adopt(GetRadiusConfig());
    return config != nullptr && config->IsEnabled();
}

DWORD ConfiguredTimeout()
{
    VInterfacePtr<RadiusConfig> config = VInterfacePtr<RadiusConfig>::Adopt(GetRadiusConfig());
    return config != nullptr ? config->GetTimeout() : 1;
}

DWORD ConfiguredRetries()
{
    VInterfacePtr<RadiusConfig> config = VInterfacePtr<RadiusConfig>::Adopt(GetRadiusConfig());
    // Without settings the answer is 0, so a request is given up when its first send goes
    // unanswered.
    return config != nullptr ? config->GetRetries() : 0;
}
}

RadiusClient::Socket::Socket(DWORD serial) : serial(serial)
{
    // Fills the ring of free Identifiers in ascending order. Grants take from one end and releases
    // put back at the other, so an Identifier rests as long as possible before it is used again,
    // and a late answer is less likely to meet a new request.
    for (unsigned i = 0; i < 256; ++i)
        pool[i] = static_cast<BYTE>(i);
}

RadiusClient::Socket::~Socket()
{
    if (receiveBuffer != nullptr)
        receiveBuffer->Release();
}

RadiusClient::RadiusClient(IDravik* dravik) : m_dravik(dravik)
{
    m_dravik->AddRef();
}

RadiusClient::~RadiusClient()
{
    for (const std::unique_ptr<Socket>& socket : m_sockets)
        CloseSocket(*socket);
    if (m_server != nullptr)
        m_server->Release();
    m_dravik->Release();
}

HRESULT RadiusClient::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid == IID_IReadFromSocketSink)
        *object = static_cast<IReadFromSocketSink*>(this);
    else if (iid == IID_ISocketSink)
        *object = static_cast<ISocketSink*>(this);
    else if (iid == IID_IInputOutputSink)
        *object = static_cast<IInputOutputSink*>(static_cast<ISocketSink*>(this));
    else if (iid == IID_IHostnameResolverSink)
        *object = static_cast<IHostnameResolverSink*>(this);
    else if (iid == IID_ITimer)
        *object = static_cast<ITimer*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// Must be called without m_lock. Each call owns a reference to its query and releases it, so a
// list that is not run would leak them.
void RadiusClient::Run(Calls& calls)
{
    for (const std::function<void()>& call : calls)
        call();
    calls.clear();
}

void RadiusClient::Start()
{
    VString host;
    int port;
    {
        CorvaneConfigRef config(m_dravik->GetConfiguration());
        host = VString(config->m_radiusServerAddress.GetValue());
        port = config->m_radiusServerPort.GetValue();
    }
    {
        VSynchLock lock(&m_lock);
        // m_resolved is already true while a lookup runs, so a second Start with the same host and
        // port does not ask twice. OnHostname clears it again when the lookup or the socket fails.
        if (m_resolved && host == m_host && port == m_port)
            return;
        m_host = host;
        m_port = port;
        m_resolved = true;
    }
    m_dravik->GetHostnameResolver()->Resolve(this, nullptr, host, static_cast<USHORT>(port), 0, IPPROTO_UDP);
}

void RadiusClient::OnHostname(void*, IReportMessageParams* error, const Result& result)
{
    if (error != nullptr && error->GetMessageId() != 0)
    {
        VString host;
        {
            VSynchLock lock(&m_lock);
            host = m_host;
            // The next start asks again.
            m_resolved = false;
        }
        LogKbdAuth(MSG_RADIUS_RESOLVE_FAILED, {VUnicodeString(host), error->GetTextOneLine()});
        return;
    }
    IInternetAddress* first = nullptr;
    VSynchLock lock(&m_lock);
    // Until a socket stands, the next start (a reload, even with the same settings) sets it up again.
    m_resolved = false;
    // Only the first address is used. An empty result leaves the sockets of the previous address
    // in place.
    if (!result.addresses.GetHead(first) || first == nullptr)
        return;
    // The sockets made for the last address go. The requests still held on them are given up in their time: a send
    // that had not completed counts as sent, as its completion will not come.
    const LONG64 deadline = Now() + ConfiguredTimeout();
    for (auto at = m_sockets.begin(); at != m_sockets.end();)
    {
        CloseSocket(**at);
        for (Slot& slot : (*at)->slots)
        {
            if (slot.query != nullptr && slot.sending)
            {
                // OnTimer passes over slots that are still sending, so without this the request
                // would be held for good. With a deadline and a send counted it expires like the
                // others.
                slot.sending = false;
                slot.deadline = deadline;
                ++slot.sends;
            }
        }
        // A socket with all 256 Identifiers free is erased. One that still holds requests stays
        // with its system socket closed, so that its slots can be found and OnTimer can give them
        // up.
        at = (*at)->free == 256 ? m_sockets.erase(at) : at + 1;
    }
    if (m_server != nullptr)
        m_server->Release();
    m_server = first;
    m_server->AddRef();
    m_server->SetProtocol(IPPROTO_UDP);
    m_server->SetSocketType(SOCK_DGRAM);
    std::unique_ptr<Socket> socket = OpenSocket();
    if (socket == nullptr)
        return;
    // Goes to the front because Register and SocketWithRoom judge by the first socket whether the
    // client can work, and OnTimer never drops the first for being idle.
    m_sockets.insert(m_sockets.begin(), std::move(socket));
    m_resolved = true;
    UpdateTimer();
}

// Returns null after logging the step that failed, with the half-made socket closed. Needs
// m_server to be set.
std::unique_ptr<RadiusClient::Socket> RadiusClient::OpenSocket()
{
    // A serial of its own keeps a late completion of a closed socket from being taken for one of
    // its successor's.
    auto made = std::make_unique<Socket>(m_nextSerial++);
    made->socket = m_dravik->GetSocketFactory()();
    made->socket->SetSink(this);
    DWORD failure = made->socket->Create(m_server);
    if (failure != 0)
    {
        LogKbdAuth(MSG_RADIUS_SOCKET_CREATE, {ErrorText(failure)});
        CloseSocket(*made);
        return nullptr;
    }
    // Has to be set before Bind to take effect; it keeps other sockets from binding to the same
    // port.
    const int exclusive = 1;
    failure = made->socket->SetSockOpt(SO_EXCLUSIVEADDRUSE, &exclusive, sizeof exclusive, SOL_SOCKET);
    if (failure != 0)
    {
        LogKbdAuth(MSG_RADIUS_SOCKET_OPTION, {ErrorText(failure)});
        CloseSocket(*made);
        return nullptr;
    }
    // The local address needs the server's family. The bind comes before the first receive, as
    // Winsock does not receive on an unbound datagram socket.
    IInternetAddress* local = CreateInternetAddressForFamily(m_server->GetFamily());
    failure = local != nullptr ? made->socket->Bind(nullptr, local) : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
    if (local != nullptr)
        local->Release();
    if (failure != 0)
    {
        LogKbdAuth(MSG_RADIUS_SOCKET_BIND, {ErrorText(failure)});
        CloseSocket(*made);
        return nullptr;
    }
    made->receiveBuffer = new VBasicBuffer(kReceiveBufferSize, false);
    // Counts as idle from now on, so an additional socket is not dropped at the next tick before
    // it has served a request.
    made->idleSince = Now();
    PostReceive(*made);
    return made;
}

// One receive is outstanding per socket and they share one buffer, so call this only when the last
// datagram has been copied out. The context is the bare serial, as the Identifier is not known
// before the answer is read.
void RadiusClient::PostReceive(Socket& socket)
{
    if (socket.socket != nullptr && socket.receiveBuffer != nullptr)
        socket.socket->ReadFrom(reinterpret_cast<void*>(static_cast<ULONG_PTR>(socket.serial)), socket.receiveBuffer);
}

void RadiusClient::CloseSocket(Socket& socket)
{
    if (socket.socket == nullptr)
        return;
    // The sink is detached first, so that the completions caused by Close do not come here. The
    // slots are left alone, and a null socket pointer marks the socket as closed; a second call
    // does nothing.
    socket.socket->SetSink(nullptr);
    socket.socket->Close();
    socket.socket->Release();
    socket.socket = nullptr;
}

RadiusClient::Socket* RadiusClient::FindSocket(DWORD serial)
{
    for (const std::unique_ptr<Socket>& socket : m_sockets)
    {
        if (socket->serial == serial)
            return socket.get();
    }
    return nullptr;
}

// Null when the socket is gone or the Identifier is free. A closed socket's slots are still found,
// so a caller that wants to send must check the socket as well.
RadiusClient::Slot* RadiusClient::FindSlot(const RadiusRequestId& id)
{
    Socket* socket = FindSocket(id.socket);
    if (socket == nullptr || socket->slots[id.identifier].query == nullptr)
        return nullptr;
    return &socket->slots[id.identifier];
}

RadiusClient::Socket* RadiusClient::SocketWithRoom()
{
    // Taken in order, so the earlier sockets fill up first and the later ones get the chance to
    // fall idle and be closed.
    for (const std::unique_ptr<Socket>& socket : m_sockets)
    {
        if (socket->socket != nullptr && socket->free > 0)
            return socket.get();
    }
    // Another socket is opened only when each open one has all 256 Identifiers in use. Closed
    // sockets that wait for their requests to expire count towards the maximum too.
    if (m_sockets.empty() || m_sockets.front()->socket == nullptr || m_sockets.size() >= kMaximumSockets)
        return nullptr;
    // A socket that could not be made is tried again a second later, not at each release.
    const LONG64 now = Now();
    if (now == m_openFailedAt)
        return nullptr;
    std::unique_ptr<Socket> socket = OpenSocket();
    if (socket == nullptr)
    {
        m_openFailedAt = now;
        return nullptr;
    }
    m_sockets.push_back(std::move(socket));
    return m_sockets.back().get();
}

// Call with m_lock held after each change to the sockets, the held slots or the queue. The timer
// runs while a request is held or waiting, or while there is a second socket that may have to be
// closed for idleness.
void RadiusClient::UpdateTimer()
{
    const bool needed = m_held > 0 || !m_waiting.empty() || m_sockets.size() > 1;
    if (needed && m_timer == nullptr)
        m_timer = m_dravik->GetTimerQueue()->AddTimerSeconds(1, this, nullptr);
    else if (!needed && m_timer != nullptr)
        m_dravik->GetTimerQueue()->CancelTimer(&m_timer);
}

void RadiusClient::Stop()
{
    Calls calls;
    {
        VSynchLock lock(&m_lock);
        for (const std::unique_ptr<Socket>& socket : m_sockets)
        {
            CloseSocket(*socket);
            for (unsigned identifier = 0; identifier < 256; ++identifier)
            {
                const Slot& slot = socket->slots[identifier];
                if (slot.query == nullptr)
                    continue;
                // A dialogue that holds an Identifier but has not sent yet learns it from its failed send.
                const bool sent = slot.bytes != nullptr;
                // ReleaseSlot clears the bytes, which is why sent is worked out before it.
                RadiusQuery* query = ReleaseSlot(*socket, static_cast<BYTE>(identifier));
                if (sent)
                    calls.emplace_back([query] {
                        query->OnClientStopped();
                        query->Release();
                    });
                else
                    query->Release();
            }
        }
        m_sockets.clear();
        // Nothing is handed out now: every request still waiting is not going to be sent.
        for (const Waiting& waiting : m_waiting)
        {
            RadiusQuery* query = waiting.query;
            calls.emplace_back([query] {
                query->OnNotSent();
                query->Release();
            });
        }
        m_waiting.clear();
        m_heldBySource.clear();
        if (m_timer != nullptr)
            m_dravik->GetTimerQueue()->CancelTimer(&m_timer);
        // Lets a later Start look the server up and open a socket again, even with unchanged
        // settings.
        m_resolved = false;
    }
    Run(calls);
}

// False means that no socket stands: no reference is kept and the query hears nothing. After true
// it hears either OnIdentifier or OnNotSent, and this may happen before the call returns, on the
// caller's thread.
bool RadiusClient::Register(RadiusQuery* query, const ConnectionSource& source)
{
    Calls calls;
    {
        VSynchLock lock(&m_lock);
        if (m_sockets.empty() || m_sockets.front()->socket == nullptr)
            return false;
        query->AddRef();
        // Behind those that wait already, so that none is passed by a newcomer.
        m_waiting.push_back({query, source, Now()});
        // Limited to this query, because the calls run on its thread; the others are granted at an
        // answer or at the timer's tick.
        GrantWaiting(calls, query);
        UpdateTimer();
    }
    Run(calls);
    return true;
}

// Walks the queue from the oldest entry and passes over those whose source already holds
// kRequestsPerSource. With A, B and C waiting, A's source at its limit and only set to C, it stops
// at B, which could be served and must not be overtaken. Were B's source at its limit too, C would
// be granted.
void RadiusClient::GrantWaiting(Calls& calls, const RadiusQuery* only)
{
    for (auto at = m_waiting.begin(); at != m_waiting.end();)
    {
        const auto held = m_heldBySource.find(at->source);
        if (held != m_heldBySource.end() && held->second >= kRequestsPerSource)
        {
            ++at;
            continue;
        }
        if (only != nullptr && at->query != only)
            return;
        Socket* socket = SocketWithRoom();
        if (socket == nullptr)
            return;
        const BYTE taken = socket->pool[socket->take];
        // Wraps round the ring: after index 255 comes 256 % 256 = 0. The free count, not the two
        // indices, tells a full ring from an empty one.
        socket->take = (socket->take + 1) % 256;
        --socket->free;
        ++m_held;
        ++m_heldBySource[at->source];
        Slot& slot = socket->slots[taken];
        // The waiting entry's reference moves to the slot; the call holds one of its own.
        RadiusQuery* query = at->query;
        slot.query = query;
        slot.source = at->source;
        slot.deadline = 0;
        // With no send counted, OnTimer leaves the slot alone until the dialogue has sent its
        // packet.
        slot.sends = 0;
        slot.sending = false;
        // Raised at each grant and each release. A reader that saw 7 finds 9 once the Identifier
        // has been freed and granted again, even to the same query.
        ++slot.generation;
        query->AddRef();
        const RadiusRequestId id {socket->serial, taken};
        calls.emplace_back([query, id] {
            query->OnIdentifier(id);
            query->Release();
        });
        at = m_waiting.erase(at);
    }
}

// Hands the slot's reference to the caller, who must release it. The lock must be held and the
// slot in use, since the counts go down without a check.
RadiusQuery* RadiusClient::ReleaseSlot(Socket& socket, BYTE identifier)
{
    Slot& slot = socket.slots[identifier];
    RadiusQuery* query = slot.query;
    slot.query = nullptr;
    if (slot.bytes != nullptr)
        slot.bytes->Release();
    slot.bytes = nullptr;
    slot.deadline = 0;
    slot.sends = 0;
    slot.sending = false;
    ++slot.generation;
    socket.pool[socket.put] = identifier;
    socket.put = (socket.put + 1) % 256;
    // When the last Identifier comes back, the idle time that OnTimer measures starts.
    if (++socket.free == 256)
        socket.idleSince = Now();
    --m_held;
    // The source outlives the query in the slot for this count. An entry that falls to 0 is
    // erased, so the map lists only sources that hold something.
    const auto held = m_heldBySource.find(slot.source);
    if (held != m_heldBySource.end() && --held->second == 0)
        m_heldBySource.erase(held);
    return query;
}

void RadiusClient::Unregister(const RadiusRequestId& id)
{
    RadiusQuery* dropped;
    {
        VSynchLock lock(&m_lock);
        // An answer, a give-up or Stop may have freed the Identifier already; then there is
        // nothing to do.
        if (FindSlot(id) == nullptr)
            return;
        dropped = ReleaseSlot(*FindSocket(id.socket), id.identifier);
        // On the dialogue's thread: the Identifier goes to the next at the timer's tick (see GrantWaiting).
        UpdateTimer();
    }
    // Possibly the last reference, so it goes after the lock has been left.
    dropped->Release();
}

// The first send and each repeat write the same bytes with the same Identifier, by which a RADIUS
// server can recognise a repeat. The caller holds the lock and has checked that the socket is
// open.
void RadiusClient::SendSlot(Socket& socket, BYTE identifier)
{
    Slot& slot = socket.slots[identifier];
    slot.sending = true;
    socket.socket->WriteTo(SendContext(socket.serial, identifier), m_server, slot.bytes);
}

// The bytes are copied, so the caller's memory may go after the return. False means the Identifier
// is no longer held, either because it was gone before or because it is released here, and no
// further call about it follows.
bool RadiusClient::Send(const RadiusRequestId& id, const BYTE* bytes, DWORD length)
{
    RadiusQuery* dropped = nullptr;
    {
        VSynchLock lock(&m_lock);
        Slot* slot = FindSlot(id);
        if (slot == nullptr)
            return false;
        Socket& socket = *FindSocket(id.socket);
        if (!RadiusEnabled() || socket.socket == nullptr || m_server == nullptr)
        {
            dropped = ReleaseSlot(socket, id.identifier);
            // As in Unregister.
            UpdateTimer();
        }
        else
        {
            if (slot->bytes != nullptr)
                slot->bytes->Release();
            slot->bytes = new VBasicBuffer(length, true);
            slot->bytes->Append(bytes, length, 0);
            SendSlot(socket, id.identifier);
            return true;
        }
    }
    dropped->Release();
    return false;
}

void RadiusClient::OnWrite(void* context, DWORD error, IBuffer*, DWORD)
{
    if (error != 0)
        LogKbdAuth(MSG_RADIUS_SEND_FAILED, {ErrorText(error)});
    const DWORD timeout = ConfiguredTimeout();
    VSynchLock lock(&m_lock);
    Slot* slot = FindSlot(RequestOfContext(context));
    if (slot == nullptr)
        return;
    // A send that failed is counted like one that worked, so it is repeated or given up by the
    // same rule.
    slot->sending = false;
    // With a timeout of 5, a send completed at second 100 gets the deadline 105. OnTimer acts once
    // the deadline lies behind it, so from second 106.
    slot->deadline = Now() + timeout;
    ++slot->sends;
}

void RadiusClient::OnReadFrom(void* context, DWORD error, IBuffer* buffer, IInternetAddress* sender, DWORD)
{
    if (error == kReceiveAborted)
        return;
    const auto serial = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(context));
    if (error != 0)
    {
        LogKbdAuth(MSG_RADIUS_RECEIVE_FAILED, {ErrorText(error)});
        VSynchLock lock(&m_lock);
        // Without a new receive the socket would hear nothing more after a single error.
        if (Socket* socket = FindSocket(serial))
            PostReceive(*socket);
        return;
    }
    std::unique_ptr<RadiusPacket> answer = RadiusPacket::Parse(buffer->GetData(), buffer->GetLength());
    VInterfacePtr<RadiusQuery> query;
    DWORD generation = 0;
    {
        VSynchLock lock(&m_lock);
        Socket* socket = FindSocket(serial);
        // A datagram of a socket closed meanwhile.
        if (socket == nullptr)
            return;
        if (answer != nullptr && RadiusEnabled())
        {
            if (m_server == nullptr || sender == nullptr || !m_server->Equals(sender))
            {
                VUnicodeString text;
                if (sender != nullptr)
                    sender->GetText(&text, true);
                LogKbdAuth(MSG_RADIUS_UNEXPECTED_SENDER, {text});
            }
            else
            {
                const Slot& slot = socket->slots[answer->GetIdentifier()];
                // A free slot yields a null query, and the datagram is dropped below.
                query = slot.query;
                generation = slot.generation;
            }
        }
        // The answer was copied out: the buffer takes the next datagram.
        PostReceive(*socket);
    }
    // Checked without the lock. An answer that does not pass leaves the slot held, so the genuine
    // one can still arrive. The packet is not null here, since a query is looked up only for one
    // that could be parsed.
    if (query == nullptr || !query->IsGenuineAnswer(*answer))
        return;
    Calls calls;
    {
        VSynchLock lock(&m_lock);
        Socket* socket = FindSocket(serial);
        if (socket == nullptr)
            return;
        // Looked up afresh, as the request may have been given up or the socket erased while the
        // lock was open. The generation also catches an Identifier granted again to the same
        // query.
        const Slot& slot = socket->slots[answer->GetIdentifier()];
        if (slot.query != query || slot.generation != generation)
            return;
        // Drops the slot's reference only; the local one keeps the query alive for OnAnswer.
        ReleaseSlot(*socket, answer->GetIdentifier())->Release();
        GrantWaiting(calls);
        UpdateTimer();
    }
    query->OnAnswer(*answer);
    Run(calls);
}

void RadiusClient::OnTimer(IUnknown* entry, void*)
{
    const LONG64 now = Now();
    const DWORD retries = ConfiguredRetries();
    Calls calls;
    {
        VSynchLock lock(&m_lock);
        // An entry cancelled while it fired.
        if (m_timer == nullptr || entry != m_timer)
            return;
        for (const std::unique_ptr<Socket>& socket : m_sockets)
        {
            for (unsigned identifier = 0; identifier < 256; ++identifier)
            {
                Slot& slot = socket->slots[identifier];
                // Left alone are free slots, those with a send under way, those not sent yet and
                // those whose deadline has not passed.
                if (slot.query == nullptr || slot.sending || slot.sends == 0 || slot.deadline >= now)
                    continue;
                // Retries counts the sends in all, the first included: with 3, a request goes out
                // again after one and two sends and is given up after the third.
                if (slot.sends < retries && socket->socket != nullptr)
                    SendSlot(*socket, static_cast<BYTE>(identifier));
                else
                {
                    RadiusQuery* query = ReleaseSlot(*socket, static_cast<BYTE>(identifier));
                    calls.emplace_back([query] {
                        query->OnGiveUp();
                        query->Release();
                    });
                }
            }
        }
        // Comes after the expiries, so that the Identifiers they freed go to waiting requests
        // before any of those is turned away for its age.
        GrantWaiting(calls);
        // Entries are added at the back with the current time, so the front is the oldest and the
        // loop can stop at the first that may wait longer.
        while (!m_waiting.empty() && m_waiting.front().since + kMostWaitSeconds <= now)
        {
            RadiusQuery* query = m_waiting.front().query;
            m_waiting.pop_front();
            calls.emplace_back([query] {
                query->OnNotSent();
                query->Release();
            });
        }
        // The first socket stays; the others go once they have had no request for a while.
        for (auto at = m_sockets.begin() + (m_sockets.empty() ? 0 : 1); at != m_sockets.end();)
        {
            Socket& socket = **at;
            const bool idle = socket.free == 256 && socket.idleSince + kIdleSeconds <= now;
            if (idle)
                CloseSocket(socket);
            at = idle ? m_sockets.erase(at) : at + 1;
        }
        // The entry is set again for each further second; UpdateTimer then cancels it if this tick
        // left nothing to watch.
        if (m_timer != nullptr)
            m_dravik->GetTimerQueue()->ResetTimerSeconds(m_timer, 1);
        UpdateTimer();
    }
    Run(calls);
}
