/*
 * Turns overlapped Winsock calls into blocking ones with a time-out. Connect resolves the name and
 * tries each address through ConnectTo, which creates the socket together with its completion
 * port; Read and Write then issue one operation at a time and hand its immediate result to Wait.
 * Because only one operation is in flight, whatever completion the port delivers belongs to the
 * caller that waits. A time-out closes both handles, after which Read and Write answer WSAENOTSOCK
 * until a new Connect.
 */
#include "ClientSocket.h"

#include "Win32/Errors.h"
#include "Win32/IoCompletion.h"
#include "Win32/Synch.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace SSH2
{
ClientSocket::~ClientSocket()
{
    Close();
}

void ClientSocket::Close()
{
    // Both members are reset to their empty values, so closing again, from the destructor or after
    // a time-out, does nothing.
    if (m_socket != INVALID_SOCKET)
        closesocket(m_socket);
    m_socket = INVALID_SOCKET;
    if (m_port != nullptr)
        CloseHandle(m_port);
    m_port = nullptr;
}

DWORD ClientSocket::Connect(const std::string& host, std::uint16_t port, DWORD timeoutMilliseconds)
{
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are asked for; ConnectTo builds the socket and the local
    // address for whichever family it gets.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* addresses = nullptr;
    int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (resolved != 0)
        return static_cast<DWORD>(resolved);
    DWORD error = WSAHOST_NOT_FOUND;
    for (addrinfo* address = addresses; address != nullptr; address = address->ai_next)
    {
        error = ConnectTo(*address, timeoutMilliseconds);
        if (error == 0)
            break;
        // The next address may be of another family and needs a new socket, so the failed
        // attempt's socket and port go first.
        Close();
    }
    freeaddrinfo(addresses);
    return error;
}

DWORD ClientSocket::ConnectTo(const addrinfo& address, DWORD timeoutMilliseconds)
{
    m_socket = WSASocketW(address.ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (m_socket == INVALID_SOCKET)
        return static_cast<DWORD>(WSAGetLastError());
    m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    // The socket must be tied to the port before the first overlapped call, or that call's
    // completion would not reach Wait.
    if (m_port == nullptr || CreateIoCompletionPort(reinterpret_cast<HANDLE>(m_socket), m_port, 0, 1) == nullptr)
        return GetLastError();
    // ConnectEx is not reached by a plain import; its address is asked of the socket's own
    // provider.
    LPFN_CONNECTEX connectEx = nullptr;
    GUID id = WSAID_CONNECTEX;
    DWORD bytes = 0;
    if (WSAIoctl(m_socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &connectEx, sizeof connectEx, &bytes,
                 nullptr, nullptr) != 0)
        return static_cast<DWORD>(WSAGetLastError());
    // ConnectEx wants a bound socket: any address of the family, any port.
    sockaddr_storage any{};
    any.ss_family = static_cast<decltype(any.ss_family)>(address.ai_family);
    int anyLength = address.ai_family == AF_INET ? int(sizeof(sockaddr_in)) : int(sizeof(sockaddr_in6));
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&any), anyLength) != 0)
        return static_cast<DWORD>(WSAGetLastError());
    // Requests and their small answers alternate: waiting to fill segments would stall each exchange.
    BOOL noDelay = TRUE;
    setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    OVERLAPPED overlapped{};
    BOOL issued = connectEx(m_socket, address.ai_addr, static_cast<int>(address.ai_addrlen), nullptr, 0, nullptr,
                            &overlapped);
    return Wait(issued, bytes, timeoutMilliseconds);
}

DWORD ClientSocket::Wait(BOOL issued, DWORD& bytes, DWORD timeoutMilliseconds)
{
    if (!issued)
    {
        // A pending operation is the normal case and goes on to the wait. Any other error means
        // that nothing was queued, so waiting would only run into the time-out. An operation that
        // succeeds at once still posts its completion, which is why that case waits too.
        DWORD error = static_cast<DWORD>(WSAGetLastError());
        if (error != ERROR_IO_PENDING)
            return error;
    }
    ULONG_PTR key = 0;
    LPOVERLAPPED done = nullptr;
    BOOL ok = GetQueuedCompletionStatus(m_port, &bytes, &key, &done, timeoutMilliseconds);
    if (done == nullptr)
    {
        // Nothing came in time: the socket goes, and the operation still in flight with it.
        Close();
        return WSAETIMEDOUT;
    }
    // A completion that was dequeued with a false result is a failed operation, and the last error
    // holds its reason.
    return ok ? 0 : GetLastError();
}

DWORD ClientSocket::Read(std::uint8_t* data, std::size_t length, std::size_t& received, DWORD timeoutMilliseconds)
{
    received = 0;
    if (m_socket == INVALID_SOCKET)
        return WSAENOTSOCK;
    // The buffer's length field is 32 bits wide, so a larger request is cut to INT_MAX; the caller
    // learns from received how much came.
    WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(length, INT_MAX)), reinterpret_cast<char*>(data)};
    OVERLAPPED overlapped{};
    DWORD bytes = 0;
    DWORD flags = 0;
    int result = WSARecv(m_socket, &buffer, 1, &bytes, &flags, &overlapped, nullptr);
    DWORD error = Wait(result == 0, bytes, timeoutMilliseconds);
    received = bytes;
    return error;
}

DWORD ClientSocket::Write(const std::uint8_t* data, std::size_t length, DWORD timeoutMilliseconds)
{
    // The time-out covers each send, not the whole buffer. A length of zero returns success
    // without touching the socket.
    while (length > 0)
    {
        if (m_socket == INVALID_SOCKET)
            return WSAENOTSOCK;
        WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(length, INT_MAX)),
                      reinterpret_cast<char*>(const_cast<std::uint8_t*>(data))};
        OVERLAPPED overlapped{};
        DWORD bytes = 0;
        int result = WSASend(m_socket, &buffer, 1, &bytes, 0, &overlapped, nullptr);
        DWORD error = Wait(result == 0, bytes, timeoutMilliseconds);
        if (error != 0)
            return error;
        // Without progress the loop would repeat forever, so a send of zero bytes is reported as a
        // lost connection.
        if (bytes == 0)
            return WSAECONNRESET;
        data += bytes;
        length -= bytes;
    }
    return 0;
}
}
