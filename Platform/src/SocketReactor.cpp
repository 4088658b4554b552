// Sockets on non-blocking Linux descriptors, completing the overlapped operations when they become ready.
//
// Each socket keeps first-in first-out queues of its pending receives, out-of-band receives, sends and accepts.
// An operation is first tried at once when nothing of its kind waits before it; otherwise, or when the descriptor
// is not ready, it joins its queue, and the queue heads are served in order when the descriptor becomes ready
// (edge-triggered, so a socket is registered once). A socket associated with a completion port is watched on
// that port's own epoll instance, by the threads waiting on the port, so that the thread the system wakes serves
// it; one without a port is watched and served by the reactor's epoll thread. Every system call on a descriptor
// is made under its socket's lock, so closing never races with a call on a reused descriptor number.
#include "CompletionPort.h"
#include "NetSys.h"
#include "ReadHint.h"
#include "Token.h"
#include "Win32/Errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <shared_mutex>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform::Net
{
namespace
{
// Socket values carry a tag bit that no heap address has, a generation and the descriptor, so that a stale
// value never names the socket that later got the same descriptor.
constexpr SOCKET kSocketTag = SOCKET(1) << 62;

bool Fail(DWORD error)
{
    SetLastError(error);
    return false;
}

DWORD SocketErrno(int err)
{
    return Win32ErrorFromErrno(err, ErrnoContext::Socket);
}

bool FailErrno()
{
    return Fail(SocketErrno(errno));
}

bool ToLinuxAddress(const void* address, int length, sockaddr_storage* out, socklen_t* outLength)
{
    if (address == nullptr || length < 2)
        return Fail(WSAEFAULT);
    std::uint16_t family;
    std::memcpy(&family, address, sizeof family);
    std::memset(out, 0, sizeof *out);
    if (family == kWinAfInet)
    {
        if (length < static_cast<int>(sizeof(sockaddr_in)))
            return Fail(WSAEFAULT);
        std::memcpy(out, address, sizeof(sockaddr_in));
        out->ss_family = AF_INET;
        *outLength = sizeof(sockaddr_in);
        return true;
    }
    if (family == kWinAfInet6)
    {
        if (length < 24)
            return Fail(WSAEFAULT);
        std::memcpy(out, address, std::min<size_t>(static_cast<size_t>(length), sizeof(sockaddr_in6)));
        out->ss_family = AF_INET6;
        *outLength = sizeof(sockaddr_in6);
        return true;
    }
    return Fail(WSAEAFNOSUPPORT);
}

// The Windows form of a system address into the caller's room; false (WSAEFAULT) when it does not fit.
bool FromLinuxAddress(const sockaddr_storage& address, socklen_t length, void* out, int* outLength)
{
    std::uint16_t family;
    if (address.ss_family == AF_INET)
        family = kWinAfInet;
    else if (address.ss_family == AF_INET6)
        family = kWinAfInet6;
    else
        family = address.ss_family;
    if (out == nullptr || outLength == nullptr || *outLength < static_cast<int>(length))
        return Fail(WSAEFAULT);
    std::memcpy(out, &address, length);
    std::memcpy(out, &family, sizeof family);
    *outLength = static_cast<int>(length);
    return true;
}

enum class OpKind
{
    Receive,
    ReceiveOob,
    ReceiveFrom,
    Send,
    SendOob,
    SendTo,
    Accept,
    Connect,
};

// The buffers of one operation: the usual one or two in place, more on the heap.
class IovList
{
public:
    IovList() = default;
    IovList(const IoBuffer* buffers, DWORD count)
    {
        if (count > kInPlace)
        {
            m_heap.resize(count);
            m_data = m_heap.data();
        }
        m_size = count;
        for (DWORD i = 0; i < count; ++i)
            m_data[i] = iovec {buffers[i].buf, buffers[i].len};
    }
    IovList(IovList&& other) noexcept { *this = std::move(other); }
    IovList& operator=(IovList&& other) noexcept
    {
        m_size = other.m_size;
        if (other.m_data == other.m_inPlace)
        {
            std::copy_n(other.m_inPlace, kInPlace, m_inPlace);
            m_heap.clear();
            m_data = m_inPlace;
        }
        else
        {
            m_heap = std::move(other.m_heap);
            m_data = m_heap.data();
        }
        other.m_size = 0;
        other.m_data = other.m_inPlace;
        return *this;
    }
    IovList(const IovList&) = delete;
    IovList& operator=(const IovList&) = delete;

    iovec* data() { return m_data; }
    size_t size() const { return m_size; }
    iovec& operator[](size_t index) { return m_data[index]; }

private:
    static constexpr DWORD kInPlace = 4;
    iovec m_inPlace[kInPlace] {};
    std::vector<iovec> m_heap;
    iovec* m_data = m_inPlace;
    size_t m_size = 0;
};

// One operation: made on the caller's stack, and moved to the heap only when it has to wait in a queue.
struct Op
{
    OpKind kind;
    OVERLAPPED* overlapped;
    IovList iov;
    size_t first = 0; // the first iovec not yet sent in full
    size_t done = 0;  // bytes sent so far
    sockaddr_storage address {};
    socklen_t addressLength = 0;
    void* from = nullptr;
    int* fromLength = nullptr;
    SOCKET acceptor = INVALID_SOCKET;
    void* output = nullptr;
    DWORD localLength = 0;
    DWORD remoteLength = 0;
};

struct Completion
{
    OVERLAPPED* overlapped;
    DWORD error;
    DWORD bytes;
    DWORD flags;
};

struct SocketState
{
    SOCKET id = INVALID_SOCKET;
    int fd = -1;
    int type = 0;
    std::mutex lock;
    bool closed = false;
    bool listening = false;
    // A service of the queues is waiting on the port to be run.
    std::atomic<bool> servicePending {false};
    // What the queues wait for (kWantIn, kWantPri, kWantOut), readable by the epoll thread without the lock.
    std::atomic<std::uint32_t> interest {0};
    std::atomic<CompletionPort*> port {nullptr}; // set once, at the association
    ULONG_PTR key = 0;
    // The epoll instance the descriptor is registered with: the reactor's, or its port's once associated.
    int epoll = -1;
    // Receives left that acknowledge at once (see QuickAcknowledge).
    unsigned quickAcks = 0;
    // Whether the descriptor is on its epoll instance (for all its events, see Reactor::Watch): not until something
    // waits on it. A stream socket that is not connected (a new one, or one made ready for an accept) reports a
    // hang-up, which epoll cannot mask, and would wake a thread for nothing on each instance it is put on.
    bool registered = false;
    // Whether a stream's plain receive may find data: while it may not, a receive is queued without trying its call.
    ReadHint readHint;
    std::deque<std::unique_ptr<Op>> reads;
    std::deque<std::unique_ptr<Op>> oobReads;
    std::deque<std::unique_ptr<Op>> writes;
    // The send side was shut while writes were queued: it is shut once they are out (see Shutdown).
    bool sendEnding = false;
    std::deque<std::unique_ptr<Op>> accepts;
    std::unique_ptr<Op> connect;

    ~SocketState()
    {
        if (CompletionPort* associated = port.load())
            associated->Release();
    }
};
using SocketPtr = std::shared_ptr<SocketState>;

// A new TCP connection acknowledges its first receives at once. Its opening exchange (a protocol's handshake and
// log-on) is a row of small messages, and a peer that holds a small write back until its previous one is
// acknowledged (Nagle's rule) would otherwise wait for the delayed acknowledgement, some 40 ms, at each step:
// Linux delays them as soon as the connection looks interactive. Later on the delay saves packets and costs
// nothing, so it comes back.
constexpr unsigned kQuickAckReceives = 32;

constexpr std::uint32_t kWantIn = 1;
constexpr std::uint32_t kWantPri = 2;
constexpr std::uint32_t kWantOut = 4;

// Recomputes what the socket waits for after its queues changed, and watches the descriptor for it; the caller holds
// the socket's lock.
void UpdateInterest(SocketState& s);

// Completions gathered under a socket's lock and queued after it is left.
class CompletionList
{
public:
    explicit CompletionList(const SocketPtr& socket) : m_socket(socket) {}
    ~CompletionList() { Flush(); }
    void Add(OVERLAPPED* overlapped, DWORD error, DWORD bytes, DWORD flags = 0)
    {
        const Completion item {overlapped, error, bytes, flags};
        if (m_count < kInPlace)
            m_inPlace[m_count++] = item;
        else
            m_more.push_back(item);
    }
    // Called after the socket's lock is left; the port and key are read under it, when the list is made final.
    void Capture()
    {
        m_port = m_socket->port.load();
        if (m_port != nullptr)
            m_port->AddRef();
        m_key = m_socket->key;
    }
    void Flush()
    {
        for (size_t i = 0; i < m_count; ++i)
            CompleteOverlapped(m_port, m_key, m_inPlace[i].overlapped, m_inPlace[i].error, m_inPlace[i].bytes,
                               m_inPlace[i].flags);
        for (const Completion& c : m_more)
            CompleteOverlapped(m_port, m_key, c.overlapped, c.error, c.bytes, c.flags);
        m_count = 0;
        m_more.clear();
        if (m_port != nullptr)
            m_port->Release();
        m_port = nullptr;
    }

private:
    // Most lists hold one completion: a few in place, the rest on the heap, in the order they were added.
    static constexpr size_t kInPlace = 4;
    SocketPtr m_socket;
    Completion m_inPlace[kInPlace] {};
    size_t m_count = 0;
    std::vector<Completion> m_more;
    CompletionPort* m_port = nullptr;
    ULONG_PTR m_key = 0;
};

class Reactor
{
public:
    static Reactor& Instance()
    {
        static Reactor* reactor = new Reactor;
        return *reactor;
    }

    SOCKET Insert(int fd, int type)
    {
        auto state = std::make_shared<SocketState>();
        state->fd = fd;
        state->type = type;
        state->quickAcks = type == SOCK_STREAM ? kQuickAckReceives : 0;
        state->epoll = m_epoll;
        {
            std::unique_lock<std::shared_mutex> lock(m_tableLock);
            if (static_cast<size_t>(fd) >= m_sockets.size())
                m_sockets.resize(static_cast<size_t>(fd) + 64);
            m_generation = (m_generation + 1) & 0x3FFFFFFF;
            if (m_generation == 0)
                m_generation = 1;
            state->id = kSocketTag | (SOCKET(m_generation) << 32) | SOCKET(fd);
            m_sockets[static_cast<size_t>(fd)] = state;
        }
        return state->id;
    }

    SocketPtr Find(SOCKET id)
    {
        if ((id & kSocketTag) == 0 || id == INVALID_SOCKET)
            return nullptr;
        const size_t fd = static_cast<size_t>(id & 0xFFFFFFFFu);
        std::shared_lock<std::shared_mutex> lock(m_tableLock);
        if (fd >= m_sockets.size() || !m_sockets[fd] || m_sockets[fd]->id != id)
            return nullptr;
        return m_sockets[fd];
    }

    SocketPtr Remove(SOCKET id)
    {
        if ((id & kSocketTag) == 0 || id == INVALID_SOCKET)
            return nullptr;
        const size_t fd = static_cast<size_t>(id & 0xFFFFFFFFu);
        std::unique_lock<std::shared_mutex> lock(m_tableLock);
        if (fd >= m_sockets.size() || !m_sockets[fd] || m_sockets[fd]->id != id)
            return nullptr;
        SocketPtr state = std::move(m_sockets[fd]);
        return state;
    }

    // Puts the descriptor on its epoll instance, unless it is there already. The caller holds the socket's lock (or
    // is its only user).
    //
    // It goes there once something first waits on it, for all its events, and stays there as they are: changing
    // the registration as the queues fill and empty cost a system call for each receive that waited. Readiness
    // that nobody waits for is passed over (Dispatch). The registration is edge-triggered, so each arrival of data
    // is reported once, to the one thread that waits on the instance (see CompletionPort::ReadinessDescriptor);
    // data that arrives while that thread is busy with the socket is taken by its next receive, and the event left
    // for it then finds nothing more, or the next bytes.
    static void Watch(SocketState& s)
    {
        if (s.registered)
            return;
        epoll_event event {};
        event.events = EPOLLET | EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLOUT;
        event.data.u64 = s.id;
        if (epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.fd, &event) < 0 && errno == EEXIST)
            epoll_ctl(s.epoll, EPOLL_CTL_MOD, s.fd, &event);
        s.registered = true;
    }

    static void Unwatch(SocketState& s)
    {
        if (s.registered)
            epoll_ctl(s.epoll, EPOLL_CTL_DEL, s.fd, nullptr);
        s.registered = false;
    }

    // What became ready on the socket whose value an event carries, from either kind of epoll instance; false
    // when the value names no socket.
    bool OnReady(std::uint64_t id, std::uint32_t events)
    {
        if ((id & kSocketTag) == 0)
            return false;
        if (SocketPtr state = Find(id))
            Dispatch(state, events);
        return true;
    }

private:
    Reactor()
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        std::thread([this] { Run(); }).detach();
    }

    void Run()
    {
        epoll_event events[128];
        for (;;)
        {
            const int n = epoll_wait(m_epoll, events, 128, -1);
            for (int i = 0; i < n; ++i)
                OnReady(events[i].data.u64, events[i].events);
        }
    }

    void Serve(const SocketPtr& state, std::uint32_t events);
    // The system calls of a ready socket run on the threads of its completion port, so that the sends and
    // receives of many sockets (and the two ends of one connection) copy their bytes in parallel. A socket
    // without a port is served by the thread that saw the event.
    void Dispatch(const SocketPtr& state, std::uint32_t events);
    static void ServeTask(void* argument);

    int m_epoll = -1;
    std::shared_mutex m_tableLock;
    std::vector<SocketPtr> m_sockets;
    std::uint32_t m_generation = 0;
};

void UpdateInterest(SocketState& s)
{
    std::uint32_t interest = 0;
    if (!s.reads.empty() || !s.accepts.empty())
        interest |= kWantIn;
    if (!s.oobReads.empty())
        interest |= kWantPri;
    if (!s.writes.empty() || s.connect)
        interest |= kWantOut;
    s.interest.store(interest);
    if (interest != 0 && !s.closed)
        Reactor::Watch(s);
}

// Sends the acknowledgement of what was just received now, while the connection is young (kQuickAckReceives).
// The option lasts only until Linux next decides the connection is interactive, so it is set after each receive.
void QuickAcknowledge(SocketState& s)
{
    if (s.quickAcks == 0)
        return;
    --s.quickAcks;
    const int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// One receive attempt for the head of a queue: bytes received, or -1 with errno.
ssize_t TryReceive(SocketState& s, Op& op, DWORD* flagsOut)
{
    msghdr message {};
    sockaddr_storage from {};
    message.msg_iov = op.iov.data();
    message.msg_iovlen = op.iov.size();
    if (op.kind == OpKind::ReceiveFrom)
    {
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
    }
    const int flags = MSG_DONTWAIT | (op.kind == OpKind::ReceiveOob ? MSG_OOB : 0);
    // A stream's plain receive into one buffer, the common case by far, takes the call without a message header:
    // the system then copies no header or buffer list in, a quarter of what a receive that finds nothing costs.
    const bool plain = op.kind == OpKind::Receive && s.type == SOCK_STREAM && op.iov.size() == 1;
    ssize_t n;
    do
        n = plain ? recv(s.fd, op.iov[0].iov_base, op.iov[0].iov_len, flags) : recvmsg(s.fd, &message, flags);
    while (n < 0 && errno == EINTR);
    // Without urgent data waiting Linux answers EINVAL; the receive then waits for it, as on Windows.
    if (n < 0 && op.kind == OpKind::ReceiveOob && errno == EINVAL)
        errno = EAGAIN;
    if (op.kind == OpKind::Receive && s.type == SOCK_STREAM)
    {
        size_t room = 0;
        for (size_t i = 0; i < op.iov.size(); ++i)
            room += op.iov[i].iov_len;
        s.readHint.AfterRead(n, room);
    }
    if (n >= 0)
    {
        QuickAcknowledge(s);
        *flagsOut = op.kind == OpKind::ReceiveOob ? 0x1u : 0u;
        if ((message.msg_flags & MSG_TRUNC) != 0)
            *flagsOut |= 0x8000u; // MSG_PARTIAL: the datagram was longer than the buffers
        if (op.kind == OpKind::ReceiveFrom && op.from != nullptr && op.fromLength != nullptr)
            FromLinuxAddress(from, message.msg_namelen, op.from, op.fromLength);
    }
    return n;
}

// Sends what is left of the head write: true when it went out in full, false with errno otherwise (EAGAIN when
// only part or nothing was taken).
bool TrySend(SocketState& s, Op& op)
{
    while (op.first < op.iov.size())
    {
        const int flags = MSG_DONTWAIT | MSG_NOSIGNAL | (op.kind == OpKind::SendOob ? MSG_OOB : 0);
        ssize_t n;
        // One buffer left goes without a message header, as a receive into one does.
        if (op.kind != OpKind::SendTo && op.first + 1 == op.iov.size())
            n = send(s.fd, op.iov[op.first].iov_base, op.iov[op.first].iov_len, flags);
        else
        {
            msghdr message {};
            message.msg_iov = op.iov.data() + op.first;
            message.msg_iovlen = op.iov.size() - op.first;
            if (op.kind == OpKind::SendTo)
            {
                message.msg_name = &op.address;
                message.msg_namelen = op.addressLength;
            }
            n = sendmsg(s.fd, &message, flags);
        }
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        op.done += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        while (op.first < op.iov.size() && left >= op.iov[op.first].iov_len)
            left -= op.iov[op.first++].iov_len;
        if (op.first < op.iov.size())
        {
            op.iov[op.first].iov_base = static_cast<char*>(op.iov[op.first].iov_base) + left;
            op.iov[op.first].iov_len -= left;
        }
        if (s.type != SOCK_STREAM)
            break;
    }
    return true;
}

void DrainReceives(SocketState& s, std::deque<std::unique_ptr<Op>>& queue, CompletionList& done)
{
    while (!queue.empty())
    {
        Op& op = *queue.front();
        if (op.kind == OpKind::Receive && !s.readHint.MayRead())
            return;
        DWORD flags = 0;
        const ssize_t n = TryReceive(s, op, &flags);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0)
            done.Add(op.overlapped, SocketErrno(errno), 0);
        else
            done.Add(op.overlapped, ERROR_SUCCESS, static_cast<DWORD>(n), flags);
        queue.pop_front();
    }
}

void DrainSends(SocketState& s, CompletionList& done)
{
    while (!s.writes.empty())
    {
        Op& op = *s.writes.front();
        if (!TrySend(s, op))
        {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            done.Add(op.overlapped, SocketErrno(errno), static_cast<DWORD>(op.done));
        }
        else
            done.Add(op.overlapped, ERROR_SUCCESS, static_cast<DWORD>(op.done));
        s.writes.pop_front();
    }
    // The last queued write is out, or failed: the end of the sending follows it. Nobody waits for an answer;
    // a connection that failed has told its writes.
    if (s.sendEnding)
    {
        s.sendEnding = false;
        shutdown(s.fd, SHUT_WR);
    }
}

// Layout of an AcceptEx address area: the address length, four bytes of padding, the Windows-form address.
constexpr DWORD kAcceptAreaHeader = 8;

void StoreAcceptAddress(const sockaddr_storage& address, socklen_t length, std::uint8_t* area, DWORD areaLength)
{
    int room = static_cast<int>(areaLength) - static_cast<int>(kAcceptAreaHeader);
    std::uint32_t stored = 0;
    if (room > 0 && FromLinuxAddress(address, length, area + kAcceptAreaHeader, &room))
        stored = static_cast<std::uint32_t>(room);
    std::memcpy(area, &stored, sizeof stored);
}

// Moves an accepted connection onto the acceptor socket (its descriptor number stays) and fills the address
// areas. The listener's lock is held; the acceptor's is taken inside.
DWORD FinishAccept(int connection, Op& op)
{
    SocketPtr acceptor = Reactor::Instance().Find(op.acceptor);
    if (!acceptor)
    {
        close(connection);
        return WSAENOTSOCK;
    }
    std::lock_guard<std::mutex> lock(acceptor->lock);
    if (acceptor->closed)
    {
        close(connection);
        return WSAENOTSOCK;
    }
    // The connection takes the acceptor's descriptor number; the old descriptor closes here, and leaves its epoll
    // instance first.
    Reactor::Unwatch(*acceptor);
    if (dup3(connection, acceptor->fd, O_CLOEXEC) < 0)
    {
        const DWORD error = SocketErrno(errno);
        close(connection);
        return error;
    }
    close(connection);
    acceptor->type = SOCK_STREAM;
    if (acceptor->interest.load() != 0)
        Reactor::Watch(*acceptor);
    auto* output = static_cast<std::uint8_t*>(op.output);
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getsockname(acceptor->fd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        length = 0;
    StoreAcceptAddress(address, length, output, op.localLength);
    length = sizeof address;
    if (getpeername(acceptor->fd, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        length = 0;
    StoreAcceptAddress(address, length, output + op.localLength, op.remoteLength);
    return ERROR_SUCCESS;
}

// One accept attempt: -1 with errno EAGAIN while nobody waits; aborted connections are passed over.
int TryAccept(SocketState& listener)
{
    for (;;)
    {
        const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || (errno != EINTR && errno != ECONNABORTED))
            return fd;
    }
}

void DrainAccepts(SocketState& s, CompletionList& done)
{
    while (!s.accepts.empty())
    {
        Op& op = *s.accepts.front();
        const int fd = TryAccept(s);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        done.Add(op.overlapped, fd < 0 ? SocketErrno(errno) : FinishAccept(fd, op), 0);
        s.accepts.pop_front();
    }
}

void FinishConnect(SocketState& s, CompletionList& done)
{
    if (!s.connect)
        return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    if (error == 0)
    {
        // An event from before the connect started says nothing; the connect is done only once there is a peer.
        sockaddr_storage peer;
        socklen_t peerLength = sizeof peer;
        if (getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) < 0)
            return;
    }
    done.Add(s.connect->overlapped, error == 0 ? ERROR_SUCCESS : SocketErrno(error), 0);
    s.connect.reset();
}

struct ServiceRequest
{
    SocketPtr state;
};

void Reactor::Dispatch(const SocketPtr& state, std::uint32_t events)
{
    {
        // Readiness that no queued request waits for is passed over: a request issued later tries its call at
        // once, and one is queued only after its call found nothing, under the lock taken here, so that what
        // arrives after that call is reported by an event that finds it queued.
        std::lock_guard<std::mutex> lock(state->lock);
        if (state->closed)
            return;
        state->readHint.OnEvents(events);
        const std::uint32_t interest = state->interest.load();
        const bool wanted = ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) && (interest & kWantIn)) ||
                            ((events & (EPOLLPRI | EPOLLERR | EPOLLHUP)) && (interest & kWantPri)) ||
                            ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && (interest & kWantOut));
        if (!wanted)
            return;
    }
    CompletionPort* port = state->port.load();
    if (port == nullptr)
        Serve(state, events);
    else if (!state->servicePending.exchange(true))
        port->PostTask(&Reactor::ServeTask, new ServiceRequest {state});
}

void Reactor::ServeTask(void* argument)
{
    std::unique_ptr<ServiceRequest> request(static_cast<ServiceRequest*>(argument));
    // Cleared first: readiness that arrives while this service runs schedules another one.
    request->state->servicePending.store(false);
    Instance().Serve(request->state, EPOLLIN | EPOLLOUT | EPOLLPRI);
}

void Reactor::Serve(const SocketPtr& state, std::uint32_t events)
{
    CompletionList done(state);
    {
        std::lock_guard<std::mutex> lock(state->lock);
        if (state->closed)
            return;
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            FinishConnect(*state, done);
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))
        {
            if (state->listening)
                DrainAccepts(*state, done);
            else
                DrainReceives(*state, state->reads, done);
        }
        if (events & (EPOLLPRI | EPOLLERR | EPOLLHUP))
            DrainReceives(*state, state->oobReads, done);
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
            DrainSends(*state, done);
        UpdateInterest(*state);
        done.Capture();
    }
}

SocketPtr FindOrFail(SOCKET s)
{
    SocketPtr state = Reactor::Instance().Find(s);
    if (!state)
        SetLastError(WSAENOTSOCK);
    return state;
}

// Asked under the socket's lock by a call that found the socket before taking it: another thread may have closed
// the socket meanwhile, and its descriptor number may already belong to a new socket.
bool StillOpen(const SocketState& s)
{
    return !s.closed || Fail(WSAENOTSOCK);
}

bool Pending()
{
    return Fail(ERROR_IO_PENDING);
}

bool AssociateSocket(HANDLE handle, CompletionPort* port, ULONG_PTR key)
{
    SocketPtr state = Reactor::Instance().Find(reinterpret_cast<SOCKET>(handle));
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->lock);
    CompletionPort* current = state->port.load();
    if (current != nullptr && current != port)
        return false;
    state->key = key;
    if (current == nullptr)
    {
        port->AddRef();
        state->port.store(port);
        // From here the port's threads watch the descriptor; an event the reactor's thread already took is
        // posted to the port all the same.
        const int epoll = port->ReadinessDescriptor(
            [](std::uint64_t id, std::uint32_t events) { return Reactor::Instance().OnReady(id, events); });
        if (epoll >= 0 && !state->closed)
        {
            const bool watched = state->registered;
            Reactor::Unwatch(*state);
            state->epoll = epoll;
            if (watched)
                Reactor::Watch(*state);
        }
    }
    return true;
}

const bool g_associatorRegistered = (RegisterPortAssociator(AssociateSocket), true);

// Windows option (level, name) to the Linux one; false when the layer has no such option.
bool MapOption(int level, int option, int* linuxLevel, int* linuxOption)
{
    if (level == 0xFFFF)
    {
        *linuxLevel = SOL_SOCKET;
        switch (option)
        {
        case 0x0001: *linuxOption = SO_DEBUG; return true;
        case 0x0002: *linuxOption = SO_ACCEPTCONN; return true;
        case 0x0004: *linuxOption = SO_REUSEADDR; return true;
        case 0x0008: *linuxOption = SO_KEEPALIVE; return true;
        case 0x0010: *linuxOption = SO_DONTROUTE; return true;
        case 0x0020: *linuxOption = SO_BROADCAST; return true;
        case 0x0080: *linuxOption = SO_LINGER; return true;
        case 0x0100: *linuxOption = SO_OOBINLINE; return true;
        case 0x1001: *linuxOption = SO_SNDBUF; return true;
        case 0x1002: *linuxOption = SO_RCVBUF; return true;
        case 0x1005: *linuxOption = SO_SNDTIMEO; return true;
        case 0x1006: *linuxOption = SO_RCVTIMEO; return true;
        case 0x1007: *linuxOption = SO_ERROR; return true;
        case 0x1008: *linuxOption = SO_TYPE; return true;
        default: return false;
        }
    }
    if (level == IPPROTO_TCP && option == 0x0001)
    {
        *linuxLevel = IPPROTO_TCP;
        *linuxOption = TCP_NODELAY;
        return true;
    }
    if (level == IPPROTO_IPV6 && option == 27)
    {
        *linuxLevel = IPPROTO_IPV6;
        *linuxOption = IPV6_V6ONLY;
        return true;
    }
    if (level == IPPROTO_IP && option == 4)
    {
        *linuxLevel = IPPROTO_IP;
        *linuxOption = IP_TTL;
        return true;
    }
    return false;
}
}

SOCKET Open(int family, int type, int protocol, bool inherit)
{
    int linuxFamily;
    if (family == kWinAfInet)
        linuxFamily = AF_INET;
    else if (family == kWinAfInet6)
        linuxFamily = AF_INET6;
    else
    {
        SetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    if (type != SOCK_STREAM && type != SOCK_DGRAM)
    {
        SetLastError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    const int fd = socket(linuxFamily, type | SOCK_NONBLOCK | (inherit ? 0 : SOCK_CLOEXEC), protocol);
    if (fd < 0)
    {
        SetLastError(SocketErrno(errno));
        return INVALID_SOCKET;
    }
    // IPv6 sockets never take IPv4 traffic: "0.0.0.0" and "::" then listen on one port side by side, and an
    // IPv4 peer is never seen as a mapped IPv6 address.
    if (linuxFamily == AF_INET6)
    {
        const int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    return Reactor::Instance().Insert(fd, type);
}

bool Close(SOCKET s)
{
    SocketPtr state = Reactor::Instance().Remove(s);
    if (!state)
        return Fail(WSAENOTSOCK);
    CompletionList done(state);
    {
        std::lock_guard<std::mutex> lock(state->lock);
        state->closed = true;
        for (auto* queue : {&state->accepts, &state->reads, &state->oobReads, &state->writes})
        {
            for (const auto& op : *queue)
                done.Add(op->overlapped, ERROR_OPERATION_ABORTED, static_cast<DWORD>(op->done));
            queue->clear();
        }
        if (state->connect)
            done.Add(state->connect->overlapped, ERROR_OPERATION_ABORTED, 0);
        state->connect.reset();
        UpdateInterest(*state);
        Reactor::Unwatch(*state);
        close(state->fd);
        done.Capture();
    }
    return true;
}

// The lowest port an account other than root may bind (net.ipv4.ip_unprivileged_port_start, 1024 by default).
unsigned UnprivilegedPortStart()
{
    unsigned start = 1024;
    if (FILE* file = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "re"))
    {
        if (fscanf(file, "%u", &start) != 1)
            start = 1024;
        fclose(file);
    }
    return start;
}

// Impersonation changes only a thread's file-system identity, so the kernel would let the root service bind any
// port for whoever it impersonates. A port below the unprivileged start is refused to an impersonated account
// other than root, as the kernel refuses it to that account's own processes.
bool ImpersonatedBindAllowed(const sockaddr_storage& native)
{
    const unsigned port = ntohs(native.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&native)->sin6_port
                                                             : reinterpret_cast<const sockaddr_in*>(&native)->sin_port);
    if (port == 0 || (native.ss_family != AF_INET && native.ss_family != AF_INET6))
        return true;
    Token* token = CallerToken();
    const bool privileged = token->Uid() == 0;
    token->Release();
    return privileged || port >= UnprivilegedPortStart();
}

bool Bind(SOCKET s, const void* address, int length)
{
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    sockaddr_storage native;
    socklen_t nativeLength;
    if (!ToLinuxAddress(address, length, &native, &nativeLength))
        return false;
    if (!ImpersonatedBindAllowed(native))
        return Fail(WSAEACCES);
    std::lock_guard<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    // A stream socket bound to port 0 takes its port at connect or listen: bound at once, an outgoing connection
    // would need a port of its own for every peer, and busy hosts run out of them.
    if (state->type == SOCK_STREAM && reinterpret_cast<const sockaddr_in*>(&native)->sin_port == 0)
    {
        const int one = 1;
        setsockopt(state->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    }
    if (bind(state->fd, reinterpret_cast<sockaddr*>(&native), nativeLength) < 0)
        return FailErrno();
    return true;
}

bool Listen(SOCKET s, int backlog)
{
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    if (listen(state->fd, backlog < 0 ? SOMAXCONN : std::min(backlog, 65535)) < 0)
        return FailErrno();
    state->listening = true;
    return true;
}

bool Shutdown(SOCKET s, int how)
{
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    // A Windows socket sends what was queued before its FIN: with writes still queued the send side is shut once
    // they are out (DrainSends), and writes issued meanwhile fail as they would after the end. Windows numbers
    // the directions as Linux does.
    if ((how == SHUT_WR || how == SHUT_RDWR) && !state->writes.empty())
    {
        if (how == SHUT_RDWR && shutdown(state->fd, SHUT_RD) < 0)
            return FailErrno();
        state->sendEnding = true;
        return true;
    }
    if (shutdown(state->fd, how) < 0)
        return FailErrno();
    return true;
}

bool SetOption(SOCKET s, int level, int option, const char* value, int length)
{
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    if (level == 0xFFFF && (option == 0x700B || option == 0x7010))
        return true; // the context updates have nothing to do here
    if (value == nullptr || length < static_cast<int>(sizeof(int)))
        return Fail(WSAEFAULT);
    int winValue;
    std::memcpy(&winValue, value, sizeof winValue);
    // A buffer size of 0 would shrink Linux's buffers to their minimum: the sizes then stay Linux's own.
    if (level == 0xFFFF && (option == 0x1001 || option == 0x1002) && winValue == 0)
        return true;
    std::lock_guard<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    if (level == 0xFFFF && option == ~0x0004)
    {
        const int on = winValue != 0;
        if (setsockopt(state->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
            return FailErrno();
        return true;
    }
    int linuxLevel, linuxOption;
    if (!MapOption(level, option, &linuxLevel, &linuxOption))
        return Fail(WSAENOPROTOOPT);
    int result;
    if (linuxLevel == SOL_SOCKET && linuxOption == SO_LINGER)
    {
        std::uint16_t parts[2];
        std::memcpy(parts, value, sizeof parts);
        const ::linger l {parts[0] != 0, parts[1]};
        result = setsockopt(state->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    else if (linuxLevel == SOL_SOCKET && (linuxOption == SO_RCVTIMEO || linuxOption == SO_SNDTIMEO))
    {
        const DWORD ms = static_cast<DWORD>(winValue);
        const timeval tv {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        result = setsockopt(state->fd, SOL_SOCKET, linuxOption, &tv, sizeof tv);
    }
    else
        result = setsockopt(state->fd, linuxLevel, linuxOption, &winValue, sizeof winValue);
    if (result < 0)
        return FailErrno();
    return true;
}

bool TcpStatisticsOf(SOCKET s, TcpStatistics* statistics)
{
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    return ReadTcpStatistics(state->fd, statistics) || FailErrno();
}

bool GetOption(SOCKET s, int level, int option, char* value, int* length)
{
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    int linuxLevel, linuxOption;
    if (!MapOption(level, option, &linuxLevel, &linuxOption))
        return Fail(WSAENOPROTOOPT);
    if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof(int)))
        return Fail(WSAEFAULT);
    std::lock_guard<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    int result = 0;
    if (linuxLevel == SOL_SOCKET && linuxOption == SO_LINGER)
    {
        ::linger l {};
        socklen_t len = sizeof l;
        if (getsockopt(state->fd, SOL_SOCKET, SO_LINGER, &l, &len) < 0)
            return FailErrno();
        const std::uint16_t parts[2] = {static_cast<std::uint16_t>(l.l_onoff != 0),
                                        static_cast<std::uint16_t>(l.l_linger)};
        std::memcpy(value, parts, sizeof parts);
        *length = sizeof parts;
        return true;
    }
    if (linuxLevel == SOL_SOCKET && (linuxOption == SO_RCVTIMEO || linuxOption == SO_SNDTIMEO))
    {
        timeval tv {};
        socklen_t len = sizeof tv;
        if (getsockopt(state->fd, SOL_SOCKET, linuxOption, &tv, &len) < 0)
            return FailErrno();
        result = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    }
    else
    {
        socklen_t len = sizeof result;
        if (getsockopt(state->fd, linuxLevel, linuxOption, &result, &len) < 0)
            return FailErrno();
        if (linuxLevel == SOL_SOCKET && linuxOption == SO_ERROR)
            result = static_cast<int>(SocketErrno(result));
        // Linux doubles a buffer size for its bookkeeping; the caller reads back the size it set.
        if (linuxLevel == SOL_SOCKET && (linuxOption == SO_RCVBUF || linuxOption == SO_SNDBUF))
            result /= 2;
    }
    std::memcpy(value, &result, sizeof result);
    *length = sizeof result;
    return true;
}

namespace
{
bool NameOf(SOCKET s, void* address, int* length, bool peer)
{
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    sockaddr_storage native {};
    socklen_t nativeLength = sizeof native;
    {
        std::lock_guard<std::mutex> lock(state->lock);
        if (!StillOpen(*state))
            return false;
        const int result = peer ? getpeername(state->fd, reinterpret_cast<sockaddr*>(&native), &nativeLength)
                                : getsockname(state->fd, reinterpret_cast<sockaddr*>(&native), &nativeLength);
        if (result < 0)
            return FailErrno();
    }
    return FromLinuxAddress(native, nativeLength, address, length);
}
}

bool LocalName(SOCKET s, void* address, int* length)
{
    return NameOf(s, address, length, false);
}

bool PeerName(SOCKET s, void* address, int* length)
{
    return NameOf(s, address, length, true);
}

bool SetInherit(HANDLE handle, bool inherit, bool* ok)
{
    SocketPtr state = Reactor::Instance().Find(reinterpret_cast<SOCKET>(handle));
    if (!state)
        return false;
    std::lock_guard<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    const int flags = fcntl(state->fd, F_GETFD);
    *ok = flags >= 0 && fcntl(state->fd, F_SETFD, inherit ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC) == 0;
    if (!*ok)
        SetLastErrorFromErrno();
    return true;
}

bool Receive(SOCKET s, const IoBuffer* buffers, DWORD count, DWORD* bytes, DWORD* flags, void* from,
             int* fromLength, OVERLAPPED* overlapped)
{
    if (overlapped == nullptr || (buffers == nullptr && count != 0))
        return Fail(WSAEFAULT);
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    Op op;
    const bool oob = flags != nullptr && (*flags & 0x1u) != 0;
    op.kind = from != nullptr ? OpKind::ReceiveFrom : oob ? OpKind::ReceiveOob : OpKind::Receive;
    op.overlapped = overlapped;
    op.iov = IovList(buffers, count);
    op.from = from;
    op.fromLength = fromLength;
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    CompletionList done(state);
    std::unique_lock<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    auto& queue = oob ? state->oobReads : state->reads;
    if (queue.empty() && (op.kind != OpKind::Receive || state->readHint.MayRead()))
    {
        DWORD received = 0;
        const ssize_t n = TryReceive(*state, op, &received);
        if (n >= 0)
        {
            done.Add(overlapped, ERROR_SUCCESS, static_cast<DWORD>(n), received);
            done.Capture();
            lock.unlock();
            if (bytes != nullptr)
                *bytes = static_cast<DWORD>(n);
            if (flags != nullptr)
                *flags = received;
            return true;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return FailErrno();
    }
    const bool tried = queue.empty();
    queue.push_back(std::make_unique<Op>(std::move(op)));
    UpdateInterest(*state);
    // Data that came since the receive was tried is reported all the same: as an event the socket's interest
    // already awaited, or by the registration's change, which the system checks against what is ready. A
    // receive queued behind others is tried in its turn.
    if (!tried)
    {
        DrainReceives(*state, queue, done);
        UpdateInterest(*state);
    }
    done.Capture();
    return Pending();
}

bool Send(SOCKET s, const IoBuffer* buffers, DWORD count, DWORD* bytes, DWORD flags, const void* to, int toLength,
          OVERLAPPED* overlapped)
{
    if (overlapped == nullptr || (buffers == nullptr && count != 0))
        return Fail(WSAEFAULT);
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    Op op;
    op.kind = to != nullptr ? OpKind::SendTo : (flags & 0x1u) != 0 ? OpKind::SendOob : OpKind::Send;
    op.overlapped = overlapped;
    op.iov = IovList(buffers, count);
    if (to != nullptr && !ToLinuxAddress(to, toLength, &op.address, &op.addressLength))
        return false;
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    CompletionList done(state);
    std::unique_lock<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    if (state->sendEnding)
        return Fail(SocketErrno(EPIPE));
    if (state->writes.empty() && !state->connect)
    {
        if (TrySend(*state, op))
        {
            done.Add(overlapped, ERROR_SUCCESS, static_cast<DWORD>(op.done));
            done.Capture();
            lock.unlock();
            if (bytes != nullptr)
                *bytes = static_cast<DWORD>(op.done);
            return true;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return FailErrno();
    }
    state->writes.push_back(std::make_unique<Op>(std::move(op)));
    UpdateInterest(*state);
    DrainSends(*state, done);
    UpdateInterest(*state);
    done.Capture();
    return Pending();
}

bool Accept(SOCKET listener, SOCKET acceptor, void* output, DWORD localLength, DWORD remoteLength,
            OVERLAPPED* overlapped)
{
    if (overlapped == nullptr || output == nullptr)
        return Fail(WSAEFAULT);
    if (localLength < kAcceptAreaHeader + 16 || remoteLength < kAcceptAreaHeader + 16)
        return Fail(WSAEINVAL);
    SocketPtr state = FindOrFail(listener);
    if (!state)
        return false;
    if (!Reactor::Instance().Find(acceptor))
        return Fail(WSAENOTSOCK);
    auto op = std::make_unique<Op>();
    op->kind = OpKind::Accept;
    op->overlapped = overlapped;
    op->acceptor = acceptor;
    op->output = output;
    op->localLength = localLength;
    op->remoteLength = remoteLength;
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    CompletionList done(state);
    std::unique_lock<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    if (!state->listening)
        return Fail(WSAEINVAL);
    if (state->accepts.empty())
    {
        const int fd = TryAccept(*state);
        if (fd >= 0)
        {
            const DWORD error = FinishAccept(fd, *op);
            if (error != ERROR_SUCCESS)
                return Fail(error);
            done.Add(overlapped, ERROR_SUCCESS, 0);
            done.Capture();
            return true;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return FailErrno();
    }
    state->accepts.push_back(std::move(op));
    UpdateInterest(*state);
    DrainAccepts(*state, done);
    UpdateInterest(*state);
    done.Capture();
    return Pending();
}

bool Connect(SOCKET s, const void* address, int length, OVERLAPPED* overlapped)
{
    if (overlapped == nullptr)
        return Fail(WSAEFAULT);
    SocketPtr state = FindOrFail(s);
    if (!state)
        return false;
    sockaddr_storage native;
    socklen_t nativeLength;
    if (!ToLinuxAddress(address, length, &native, &nativeLength))
        return false;
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    CompletionList done(state);
    std::unique_lock<std::mutex> lock(state->lock);
    if (!StillOpen(*state))
        return false;
    if (state->connect)
        return Fail(WSAEALREADY);
    int result;
    do
        result = connect(state->fd, reinterpret_cast<sockaddr*>(&native), nativeLength);
    while (result < 0 && errno == EINTR);
    if (result == 0)
    {
        done.Add(overlapped, ERROR_SUCCESS, 0);
        done.Capture();
        return true;
    }
    if (errno != EINPROGRESS)
        return FailErrno();
    state->connect = std::make_unique<Op>();
    state->connect->kind = OpKind::Connect;
    state->connect->overlapped = overlapped;
    UpdateInterest(*state);
    FinishConnect(*state, done);
    UpdateInterest(*state);
    done.Capture();
    return Pending();
}
}
