#pragma once
// The Linux side of the socket layer, in types that neither Linux's nor Windows' socket headers define, so that
// Winsock.cpp (Windows names) and the Linux sources never meet in one translation unit. Socket addresses cross
// this boundary in their Windows form (AF_INET6 = 23); every function sets the thread's last error on failure.

#include "Win32/IoCompletion.h"
#include "Win32/Types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::Net
{
// The layout of WSABUF.
struct IoBuffer
{
    ULONG len;
    char* buf;
};

constexpr int kWinAfInet = 2;
constexpr int kWinAfInet6 = 23;

SOCKET Open(int family, int type, int protocol, bool inherit);
bool Close(SOCKET s);
bool Bind(SOCKET s, const void* address, int length);
bool Listen(SOCKET s, int backlog);
bool Shutdown(SOCKET s, int how);
bool SetOption(SOCKET s, int level, int option, const char* value, int length);
bool GetOption(SOCKET s, int level, int option, char* value, int* length);
bool LocalName(SOCKET s, void* address, int* length);
bool PeerName(SOCKET s, void* address, int* length);

// What Linux's TCP stack tells of a connection, in the units of Winsock's TCP_INFO_v0 (state as its TCPSTATE).
struct TcpStatistics
{
    DWORD state = 0;
    ULONG mss = 0;
    bool timestamps = false;
    ULONG rttUs = 0;
    // 0xFFFFFFFF while the stack has no sample yet.
    ULONG minRttUs = 0;
    ULONG congestionWindow = 0;
    ULONG64 bytesOut = 0;
    ULONG64 bytesIn = 0;
    ULONG bytesRetransmitted = 0;
};
bool TcpStatisticsOf(SOCKET s, TcpStatistics* statistics);
// The descriptor's side of it, apart because it needs Linux's own tcp_info (TcpInfo.cpp); false with errno set.
bool ReadTcpStatistics(int fd, TcpStatistics* statistics);
// False when the handle is no socket of the layer (without touching the last error); *ok tells the outcome.
bool SetInherit(HANDLE handle, bool inherit, bool* ok);

// Overlapped operations: true when complete at once (the packet is queued all the same), false with the last
// error ERROR_IO_PENDING when the reactor will finish them, false with another error when they failed (no packet).
bool Receive(SOCKET s, const IoBuffer* buffers, DWORD count, DWORD* bytes, DWORD* flags, void* from,
             int* fromLength, OVERLAPPED* overlapped);
bool Send(SOCKET s, const IoBuffer* buffers, DWORD count, DWORD* bytes, DWORD flags, const void* to, int toLength,
          OVERLAPPED* overlapped);
bool Accept(SOCKET listener, SOCKET acceptor, void* output, DWORD localLength, DWORD remoteLength,
            OVERLAPPED* overlapped);
bool Connect(SOCKET s, const void* address, int length, OVERLAPPED* overlapped);

// Name resolution; results are Winsock error numbers.
struct ResolvedAddress
{
    int family;
    int socketType;
    int protocol;
    std::uint8_t address[28];
    int length;
};
int ResolveNames(const char* node, const char* service, int flags, int family, int socketType, int protocol,
                 std::string* canonicalName, std::vector<ResolvedAddress>* addresses);
int NameOfAddress(const void* address, int length, std::string* host, std::string* service, int flags);
// The older IPv4-era lookups: official name, aliases and addresses (family and raw bytes).
struct HostEntry
{
    std::string name;
    std::vector<std::string> aliases;
    int family = 0;
    std::vector<std::string> addresses;
};
bool HostByName(const char* name, HostEntry* entry);
bool HostByAddress(const void* address, int length, int family, HostEntry* entry);
bool ParseDottedAddress(const char* text, std::uint32_t* networkOrder);
std::string FormatDottedAddress(std::uint32_t networkOrder);
std::string HostName();
std::string CanonicalHostName();
// IDNA to ASCII; false when the name is rejected.
bool ToAsciiHostName(const std::string& utf8, bool std3Rules, std::string* ascii);
}
