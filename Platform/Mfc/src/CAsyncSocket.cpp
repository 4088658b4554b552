// The Linux side of the framework's socket: descriptors, Qt's socket notifiers for the events, and the
// translation of Winsock's address families and option numbers.
#include "Mfc/CAsyncSocket.h"

#include "Win32/Errors.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Winsock's numbers, which this file cannot take from the Winsock header (it clashes with Linux's).
constexpr int kWinInet6 = 23;
constexpr int kWinSolSocket = 0xFFFF;
constexpr int kWinTcp = 6;
constexpr int kWinMsgOob = 0x1;
constexpr int kWinMsgPeek = 0x2;

// Turns errno into the last error and yields FALSE, so a failed system call can be reported in a
// single return expression.
BOOL Fail()
{
    SetLastErrorFromErrno(ErrnoContext::Socket);
    return FALSE;
}

// The same for calls that answer a byte count, where -1 marks failure and 0 is a valid result.
int FailCount()
{
    SetLastErrorFromErrno(ErrnoContext::Socket);
    return -1;
}

// AF_INET has the same number on both systems, so only IPv6 needs translating: 23 becomes
// AF_INET6. -1 marks a family this layer does not carry, and callers test for a negative result.
int LinuxFamily(int family)
{
    return family == kWinInet6 ? AF_INET6 : family == AF_INET ? AF_INET : -1;
}

// A Winsock address (family numbers are Windows', the rest of the layout is the same) as a Linux one.
bool ToLinux(const void* address, int length, sockaddr_storage* out, socklen_t* outLength)
{
    // Two bytes are the least that hold the family number; the upper bound keeps the copy within
    // the storage.
    if (address == nullptr || length < 2 || static_cast<size_t>(length) > sizeof *out)
        return false;
    std::memset(out, 0, sizeof *out);
    std::memcpy(out, address, static_cast<size_t>(length));
    USHORT family;
    // Copied rather than read through a cast, because the caller's buffer need not be aligned.
    std::memcpy(&family, address, sizeof family);
    const int native = LinuxFamily(family);
    if (native < 0)
        return false;
    // Only the family field is rewritten; port and address bytes stay as the caller gave them.
    out->ss_family = static_cast<sa_family_t>(native);
    *outLength = static_cast<socklen_t>(length);
    return true;
}

// A Linux address into the caller's Winsock buffer; false (WSAEFAULT) when it does not fit.
bool ToWindows(const sockaddr_storage& address, socklen_t length, void* out, int* outLength)
{
    // A caller that passes no buffer or no length does not want the address, which counts as
    // success.
    if (out == nullptr || outLength == nullptr)
        return true;
    // For example, an IPv6 address of 28 bytes does not fit a 16-byte buffer; nothing is written
    // then and the caller's length stays as it was.
    if (*outLength < static_cast<int>(length))
        return false;
    std::memcpy(out, &address, length);
    // The reverse of LinuxFamily: AF_INET6 goes back to 23, other families pass unchanged.
    const USHORT family = address.ss_family == AF_INET6 ? kWinInet6 : address.ss_family;
    std::memcpy(out, &family, sizeof family);
    *outLength = static_cast<int>(length);
    return true;
}

int LinuxFlags(int flags)
{
    // MSG_NOSIGNAL is set on each call, because sending to a peer that has gone would otherwise
    // raise SIGPIPE, which ends the process by default; with it the send fails with an errno.
    // Flags other than the two translated here are dropped.
    return ((flags & kWinMsgOob) != 0 ? MSG_OOB : 0) | ((flags & kWinMsgPeek) != 0 ? MSG_PEEK : 0) | MSG_NOSIGNAL;
}

// The Linux level and option of a Winsock option; false for one this layer does not know.
bool LinuxOption(int level, int option, int* linuxLevel, int* linuxOption)
{
    struct Entry
    {
        int option;
        int native;
    };
    // Winsock's number on the left, Linux's on the right; a socket-level option missing here is
    // refused. For example, 0x1002 finds SO_RCVBUF.
    static constexpr Entry socketOptions[] = {
        {0x0004, SO_REUSEADDR}, {0x0008, SO_KEEPALIVE}, {0x0020, SO_BROADCAST}, {0x0080, SO_LINGER},
        {0x0100, SO_OOBINLINE}, {0x1001, SO_SNDBUF},    {0x1002, SO_RCVBUF},    {0x1007, SO_ERROR},
        {0x1008, SO_TYPE},
    };
    // At the TCP level only the no-delay option is known; another TCP option fails the level test
    // below and is refused.
    if (level == kWinTcp && option == 0x0001)
    {
        *linuxLevel = IPPROTO_TCP;
        *linuxOption = TCP_NODELAY;
        return true;
    }
    if (level != kWinSolSocket)
        return false;
    for (const Entry& entry : socketOptions)
        if (entry.option == option)
        {
            *linuxLevel = SOL_SOCKET;
            *linuxOption = entry.native;
            return true;
        }
    return false;
}
// getpeername or getsockname of the descriptor into a Winsock address buffer.
BOOL SocketName(int (*query)(int, sockaddr*, socklen_t*), int descriptor, void* address, int* length)
{
    sockaddr_storage name {};
    // Goes in as the room available and comes back as the size of the name, which ToWindows then
    // checks against the caller's buffer.
    socklen_t nameLength = sizeof name;
    if (query(descriptor, reinterpret_cast<sockaddr*>(&name), &nameLength) != 0)
        return Fail();
    if (ToWindows(name, nameLength, address, length))
        return TRUE;
    SetLastError(WSAEFAULT);
    return FALSE;
}
}

CAsyncSocket::~CAsyncSocket()
{
    Close();
}

BOOL CAsyncSocket::Socket(int type, long events, int protocol, int family)
{
    const int linuxFamily = LinuxFamily(family);
    if (linuxFamily < 0)
    {
        SetLastError(WSAEAFNOSUPPORT);
        return FALSE;
    }
    // Non-blocking, so calls return at once and the notifiers tell when to try again;
    // close-on-exec, so a started program does not inherit the descriptor unless SetInheritable
    // allows it.
    const int descriptor = ::socket(linuxFamily, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (descriptor < 0)
        return Fail();
    // A datagram socket has no handshake, so it counts as connected from the start; ArmRead would
    // otherwise never watch it for reading.
    Attach(descriptor, type == SOCK_DGRAM ? State::Connected : State::Unconnected);
    m_datagram = type == SOCK_DGRAM;
    // With no events asked for, no notifiers are made, and the socket can still be used by direct
    // calls.
    return events == 0 || AsyncSelect(events);
}

// Takes ownership of the descriptor, first closing the one held before. The qualified call runs
// this class's Close even where a derived class has its own.
void CAsyncSocket::Attach(int descriptor, State state)
{
    CAsyncSocket::Close();
    m_hSocket = descriptor;
    m_state = state;
}

// Sets which events are reported. The notifiers are made on the first call for a descriptor and
// reused by later calls, which only change the mask and what is armed.
BOOL CAsyncSocket::AsyncSelect(long events)
{
    if (m_hSocket < 0)
    {
        SetLastError(WSAENOTSOCK);
        return FALSE;
    }
    m_events = events;
    if (m_read == nullptr)
    {
        m_read = new QSocketNotifier(m_hSocket, QSocketNotifier::Read);
        m_write = new QSocketNotifier(m_hSocket, QSocketNotifier::Write);
        m_exception = new QSocketNotifier(m_hSocket, QSocketNotifier::Exception);
        QObject::connect(m_read, &QSocketNotifier::activated, [this] { ReadReady(); });
        QObject::connect(m_write, &QSocketNotifier::activated, [this] { WriteReady(); });
        QObject::connect(m_exception, &QSocketNotifier::activated, [this] { ExceptionReady(); });
    }
    // A new QSocketNotifier starts enabled, so these lines must set each one to what the state and
    // the mask call for.
    ArmRead();
    // While connecting, the write notifier is on whatever the mask says, since writability is what
    // moves the state on to Connected or back to Unconnected.
    m_write->setEnabled(m_state == State::Connecting || (m_state == State::Connected && (events & FD_WRITE) != 0));
    return TRUE;
}

// Enables the read and exception notifiers to suit the state and the event mask. The event
// handlers switch their notifier off, and Receive, ReceiveFrom and Accept call this to switch it
// on again.
void CAsyncSocket::ArmRead()
{
    if (m_read == nullptr)
        return;
    // FD_CLOSE alone also needs the read notifier, because the peer's close shows up as
    // readability.
    const bool reading = m_state == State::Connected && (m_events & (FD_READ | FD_CLOSE)) != 0;
    const bool accepting = m_state == State::Listening && (m_events & FD_ACCEPT) != 0;
    m_read->setEnabled(reading || accepting);
    m_exception->setEnabled(m_state == State::Connected && (m_events & FD_OOB) != 0);
}

void CAsyncSocket::ReadReady()
{
    // Qt's notifier fires for as long as the descriptor stays readable. Off until the handler has
    // read or accepted, it gives one event per read instead of a stream of them.
    m_read->setEnabled(false);
    if (m_state == State::Listening)
    {
        OnAccept(0);
        return;
    }
    char byte;
    // Peeks at one byte to tell data from a close or an error, leaving the byte for Receive.
    const ssize_t n = ::recv(m_hSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero bytes mean the end of a stream, but on a datagram socket they are an empty datagram,
    // which is a normal arrival.
    if (n > 0 || (n == 0 && m_datagram))
    {
        if ((m_events & FD_READ) != 0)
            OnReceive(0);
        return;
    }
    // Nothing to read after all, so the notifier goes back on without an event.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    {
        m_read->setEnabled(true);
        return;
    }
    // An orderly close reports 0, a broken connection its Winsock error.
    const int error = n == 0 ? 0 : static_cast<int>(Win32ErrorFromErrno(errno, ErrnoContext::Socket));
    // The state changes before OnClose runs, so a Receive made from the handler can fetch what is
    // left without re-arming the notifier, which would fire again at once on the ended stream.
    m_state = State::Closed;
    m_exception->setEnabled(false);
    if ((m_events & FD_CLOSE) != 0)
        OnClose(error);
}

void CAsyncSocket::WriteReady()
{
    m_write->setEnabled(false);
    if (m_state != State::Connecting)
    {
        if ((m_events & FD_WRITE) != 0)
            OnSend(0);
        return;
    }
    // Writability only says that the attempt has ended; SO_ERROR holds how, with 0 for success.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &error, &length);
    const int winsockError = error == 0 ? 0 : static_cast<int>(Win32ErrorFromErrno(error, ErrnoContext::Socket));
    if (error == 0)
    {
        m_state = State::Connected;
        // Must follow the change of state, since ArmRead watches for data only on a connected
        // socket.
        ArmRead();
        // The write event follows the connect event, as its own event.
        m_write->setEnabled((m_events & FD_WRITE) != 0);
    }
    else
        m_state = State::Unconnected;
    if ((m_events & FD_CONNECT) != 0)
        OnConnect(winsockError);
}

void CAsyncSocket::ExceptionReady()
{
    m_exception->setEnabled(false);
    OnOutOfBandData(0);
}

void CAsyncSocket::DropNotifiers()
{
    for (QSocketNotifier** notifier : {&m_read, &m_write, &m_exception})
    {
        if (*notifier == nullptr)
            continue;
        (*notifier)->setEnabled(false);
        // The notifier may be the one whose signal is running now.
        (*notifier)->deleteLater();
        *notifier = nullptr;
    }
}

void CAsyncSocket::Close()
{
    // The notifiers go before the descriptor, whose number the system may hand out again at once.
    DropNotifiers();
    if (m_hSocket >= 0)
        ::close(m_hSocket);
    m_hSocket = -1;
    m_state = State::Unconnected;
    m_events = 0;
}

BOOL CAsyncSocket::Accept(CAsyncSocket& connected, void* address, int* length)
{
    sockaddr_storage peer {};
    socklen_t peerLength = sizeof peer;
    const int descriptor = ::accept4(m_hSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Saved because ArmRead goes through Qt, which may change errno before it is read.
    const int savedErrno = errno;
    ArmRead();
    if (descriptor < 0)
    {
        SetLastError(Win32ErrorFromErrno(savedErrno, ErrnoContext::Socket));
        return FALSE;
    }
    connected.Attach(descriptor, State::Connected);
    if (!ToWindows(peer, peerLength, address, length))
    {
        SetLastError(WSAEFAULT);
        return FALSE;
    }
    return TRUE;
}

BOOL CAsyncSocket::Bind(const void* address, int length)
{
    sockaddr_storage native;
    socklen_t nativeLength;
    if (!ToLinux(address, length, &native, &nativeLength))
    {
        SetLastError(WSAEFAULT);
        return FALSE;
    }
    return ::bind(m_hSocket, reinterpret_cast<sockaddr*>(&native), nativeLength) == 0 ? TRUE : Fail();
}

BOOL CAsyncSocket::Connect(const void* address, int length)
{
    sockaddr_storage native;
    socklen_t nativeLength;
    if (!ToLinux(address, length, &native, &nativeLength))
    {
        SetLastError(WSAEFAULT);
        return FALSE;
    }
    if (::connect(m_hSocket, reinterpret_cast<sockaddr*>(&native), nativeLength) == 0)
    {
        // Loopback connects may finish at once; the connect event still comes from the loop.
        m_state = State::Connecting;
        if (m_write != nullptr)
            m_write->setEnabled(true);
        return TRUE;
    }
    // EINPROGRESS is the normal start of a non-blocking connect; other errors are final.
    if (errno != EINPROGRESS)
        return Fail();
    m_state = State::Connecting;
    // Without notifiers yet, a later AsyncSelect arms the write notifier, because the state is
    // already Connecting.
    if (m_write != nullptr)
        m_write->setEnabled(true);
    // FALSE with WSAEWOULDBLOCK means that the attempt is under way; OnConnect brings the outcome.
    SetLastError(WSAEWOULDBLOCK);
    return FALSE;
}

BOOL CAsyncSocket::Listen(int backlog)
{
    if (::listen(m_hSocket, backlog) != 0)
        return Fail();
    m_state = State::Listening;
    ArmRead();
    return TRUE;
}

BOOL CAsyncSocket::ShutDown(int how)
{
    return ::shutdown(m_hSocket, how) == 0 ? TRUE : Fail();
}

int CAsyncSocket::Receive(void* buffer, int length, int flags)
{
    const ssize_t n = ::recv(m_hSocket, buffer, static_cast<size_t>(length), LinuxFlags(flags));
    const int savedErrno = errno;
    // Re-arms what ReadReady switched off: bytes still unread after this call raise another
    // OnReceive.
    if (m_state != State::Closed)
        ArmRead();
    if (n < 0)
    {
        SetLastError(Win32ErrorFromErrno(savedErrno, ErrnoContext::Socket));
        return -1;
    }
    return static_cast<int>(n);
}

int CAsyncSocket::ReceiveFrom(void* buffer, int length, void* address, int* addressLength, int flags)
{
    sockaddr_storage sender {};
    socklen_t senderLength = sizeof sender;
    const ssize_t n = ::recvfrom(m_hSocket, buffer, static_cast<size_t>(length), LinuxFlags(flags),
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
    const int savedErrno = errno;
    ArmRead();
    if (n < 0)
    {
        SetLastError(Win32ErrorFromErrno(savedErrno, ErrnoContext::Socket));
        return -1;
    }
    if (!ToWindows(sender, senderLength, address, addressLength))
    {
        SetLastError(WSAEFAULT);
        return -1;
    }
    return static_cast<int>(n);
}

int CAsyncSocket::Send(const void* buffer, int length, int flags)
{
    const ssize_t n = ::send(m_hSocket, buffer, static_cast<size_t>(length), LinuxFlags(flags));
    if (n >= 0)
        return static_cast<int>(n);
    // The send buffer is full: the write notifier fires once there is room, and OnSend follows if
    // FD_WRITE was asked for.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && m_write != nullptr)
        m_write->setEnabled(true);
    return FailCount();
}

int CAsyncSocket::SendTo(const void* buffer, int length, const void* address, int addressLength, int flags)
{
    sockaddr_storage native;
    socklen_t nativeLength;
    if (!ToLinux(address, addressLength, &native, &nativeLength))
    {
        SetLastError(WSAEFAULT);
        return -1;
    }
    const ssize_t n = ::sendto(m_hSocket, buffer, static_cast<size_t>(length), LinuxFlags(flags),
                               reinterpret_cast<sockaddr*>(&native), nativeLength);
    if (n >= 0)
        return static_cast<int>(n);
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && m_write != nullptr)
        m_write->setEnabled(true);
    return FailCount();
}

BOOL CAsyncSocket::SetSockOpt(int option, const void* value, int length, int level)
{
    int linuxLevel;
    int linuxOption;
    if (!LinuxOption(level, option, &linuxLevel, &linuxOption))
    {
        SetLastError(WSAENOPROTOOPT);
        return FALSE;
    }
    return ::setsockopt(m_hSocket, linuxLevel, linuxOption, value, static_cast<socklen_t>(length)) == 0 ? TRUE
                                                                                                           : Fail();
}

BOOL CAsyncSocket::GetSockOpt(int option, void* value, int* length, int level)
{
    int linuxLevel;
    int linuxOption;
    if (length == nullptr || !LinuxOption(level, option, &linuxLevel, &linuxOption))
    {
        SetLastError(length == nullptr ? WSAEFAULT : WSAENOPROTOOPT);
        return FALSE;
    }
    socklen_t nativeLength = static_cast<socklen_t>(*length);
    if (::getsockopt(m_hSocket, linuxLevel, linuxOption, value, &nativeLength) != 0)
        return Fail();
    *length = static_cast<int>(nativeLength);
    return TRUE;
}

BOOL CAsyncSocket::GetPeerName(void* address, int* length)
{
    return SocketName(::getpeername, m_hSocket, address, length);
}

BOOL CAsyncSocket::GetSockName(void* address, int* length)
{
    return SocketName(::getsockname, m_hSocket, address, length);
}

BOOL CAsyncSocket::GetSockName(CStringW& host, UINT& port)
{
    sockaddr_storage own {};
    socklen_t ownLength = sizeof own;
    if (::getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0)
        return Fail();
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = own.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(own).sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(own).sin_addr);
    if (::inet_ntop(own.ss_family, bytes, text, sizeof text) == nullptr)
        return Fail();
    // The address text is plain ASCII, so widening each char gives valid UTF-16.
    host = CStringW(std::u16string(text, text + std::strlen(text)));
    // The port is stored in network order: the bytes 0x1F 0x90 give 8080.
    port = ntohs(own.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(own).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(own).sin_port);
    return TRUE;
}

BOOL CAsyncSocket::SetInheritable(bool inherit)
{
    const int flags = ::fcntl(m_hSocket, F_GETFD);
    if (flags < 0)
        return Fail();
    // Changes only the close-on-exec bit and writes the descriptor's other flags back as read.
    return ::fcntl(m_hSocket, F_SETFD, inherit ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC) == 0 ? TRUE : Fail();
}

int CAsyncSocket::GetLastError()
{
    // The leading :: picks the global function; without it this method would call itself.
    return static_cast<int>(::GetLastError());
}

// By default events are ignored; a derived class overrides those it asks for in AsyncSelect.
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnOutOfBandData(int) {}
void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnClose(int) {}
