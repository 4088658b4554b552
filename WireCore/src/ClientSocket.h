#pragma once
// A TCP connection used in blocking fashion by a client that has nothing else to do while it waits: every
// operation is issued overlapped on a completion port of its own and waited for, with a time-out.

#include "Win32/Types.h"
#include "Win32/Winsock.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace SSH2
{
class ClientSocket
{
public:
    ClientSocket() = default;
    ~ClientSocket();
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    // Resolves the host and connects to the first address that answers; 0 or the Windows error of the last try.
    DWORD Connect(const std::string& host, std::uint16_t port, DWORD timeoutMilliseconds);
    // Up to length bytes; 0 bytes with result 0 means the peer closed.
    DWORD Read(std::uint8_t* data, std::size_t length, std::size_t& received, DWORD timeoutMilliseconds);
    // Every byte, or an error.
    DWORD Write(const std::uint8_t* data, std::size_t length, DWORD timeoutMilliseconds);
    void Close();

private:
    DWORD ConnectTo(const addrinfo& address, DWORD timeoutMilliseconds);
    // Waits for the one operation in flight; its byte count in bytes.
    DWORD Wait(BOOL issued, DWORD& bytes, DWORD timeoutMilliseconds);

    SOCKET m_socket = INVALID_SOCKET;
    HANDLE m_port = nullptr;
};
}
