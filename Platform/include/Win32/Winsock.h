#pragma once
// Winsock 2: sockets, overlapped socket I/O on completion ports, name resolution, the computer's names and IDN.
//
// Every constant and structure here has its Windows value and layout (AF_INET6 is 23, SOL_SOCKET 0xFFFF,
// NI_NAMEREQD 4, addrinfo with ai_canonname before ai_addr); the layer translates at the system call. This
// header therefore clashes with Linux's <sys/socket.h>, <netinet/in.h> and <netdb.h>: a translation unit includes
// one side or the other, never both, and the umbrella Win32.h leaves this header out for that reason.
//
// Sockets are always non-blocking inside the layer; the overlapped calls (WSARecv, WSASend, WSARecvFrom,
// WSASendTo, AcceptEx, ConnectEx) are tried at once and otherwise finished when the socket is ready: the layer's
// epoll thread watches readiness, and the threads waiting in GetQueuedCompletionStatus on the socket's port carry
// the pending calls out. Each ends with one packet on the socket's completion port, also when it completes at
// once. Several reads or writes may be outstanding on one
// socket: they are served in the order they were issued, and a write completes only when all its bytes are sent.
// closesocket completes every outstanding request with ERROR_OPERATION_ABORTED. Differences from Windows:
// SO_RCVBUF and SO_SNDBUF of 0 are accepted and ignored (Linux would shrink its buffers to the minimum), other
// sizes are set (within Linux's limits, net.core.rmem_max and wmem_max) and read back as set;
// SO_EXCLUSIVEADDRUSE sets SO_REUSEADDR (Linux never lets two sockets listen on one address); every IPv6 socket
// is IPv6-only; an AcceptEx with receive data is not supported (WSAEOPNOTSUPP); a stream socket bound to port 0
// gets its port at connect or listen, so getsockname shows port 0 until then; ConnectEx needs no bound socket.

#include "Win32/Errors.h"
#include "Win32/IoCompletion.h"
#include "Win32/Types.h"

// The UCHAR ... ULONG names are left out: glibc's <sys/types.h> has them, with a 64-bit ULONG.
using ADDRESS_FAMILY = USHORT;
using GROUP = unsigned int;
using LPINT = int*;

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define PF_INET AF_INET
#define PF_INET6 AF_INET6

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3

#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41

#define SOL_SOCKET 0xFFFF
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_DONTLINGER (static_cast<int>(~SO_LINGER))
#define SO_EXCLUSIVEADDRUSE (static_cast<int>(~SO_REUSEADDR))
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_UPDATE_ACCEPT_CONTEXT 0x700B
#define SO_UPDATE_CONNECT_CONTEXT 0x7010
#define TCP_NODELAY 0x0001
#define IPV6_V6ONLY 27

#define WSA_IO_INCOMPLETE ERROR_IO_INCOMPLETE

#define SOMAXCONN 0x7FFFFFFF
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_PARTIAL 0x8000

#define INADDR_ANY static_cast<ULONG>(0x00000000)
#define INADDR_LOOPBACK static_cast<ULONG>(0x7F000001)
#define INADDR_NONE 0xFFFFFFFFu

#define WSA_FLAG_OVERLAPPED 0x01
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80

#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002

#define AI_PASSIVE 0x00000001
#define AI_CANONNAME 0x00000002
#define AI_NUMERICHOST 0x00000004
#define NI_NOFQDN 0x01
#define NI_NUMERICHOST 0x02
#define NI_NAMEREQD 0x04
#define NI_NUMERICSERV 0x08
#define NI_DGRAM 0x10
#define NI_MAXHOST 1025
#define NI_MAXSERV 32

#define EAI_AGAIN WSATRY_AGAIN
#define EAI_BADFLAGS WSAEINVAL
#define EAI_FAIL WSANO_RECOVERY
#define EAI_FAMILY WSAEAFNOSUPPORT
#define EAI_MEMORY WSA_NOT_ENOUGH_MEMORY
#define EAI_NONAME WSAHOST_NOT_FOUND
#define EAI_SERVICE WSATYPE_NOT_FOUND
#define EAI_SOCKTYPE WSAESOCKTNOSUPPORT

#define IOC_INOUT 0xC0000000u
#define IOC_WS2 0x08000000u
#define IOC_VENDOR 0x18000000u
#define SIO_GET_EXTENSION_FUNCTION_POINTER (IOC_INOUT | IOC_WS2 | 6)
#define SIO_TCP_INFO (IOC_INOUT | IOC_VENDOR | 39)

enum TCPSTATE
{
    TCPSTATE_CLOSED,
    TCPSTATE_LISTEN,
    TCPSTATE_SYN_SENT,
    TCPSTATE_SYN_RCVD,
    TCPSTATE_ESTABLISHED,
    TCPSTATE_FIN_WAIT_1,
    TCPSTATE_FIN_WAIT_2,
    TCPSTATE_CLOSE_WAIT,
    TCPSTATE_CLOSING,
    TCPSTATE_LAST_ACK,
    TCPSTATE_TIME_WAIT,
    TCPSTATE_MAX
};

// SIO_TCP_INFO's answer for version 0 (a DWORD 0 in). Linux tells no connection time, bytes in flight, send or
// receive window, receive buffer, reordered bytes, fast retransmits, duplicate ACKs, timeout episodes or SYN
// retransmits: those read 0. MinRttUs is 0xFFFFFFFF until the first sample.
struct TCP_INFO_v0
{
    TCPSTATE State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};

struct in_addr
{
    union
    {
        struct
        {
            UCHAR s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct
        {
            USHORT s_w1, s_w2;
        } S_un_w;
        ULONG S_addr;
    } S_un;
};
#define s_addr S_un.S_addr

struct in6_addr
{
    union
    {
        UCHAR Byte[16];
        USHORT Word[8];
    } u;
};
#define s6_addr u.Byte

struct sockaddr
{
    USHORT sa_family;
    char sa_data[14];
};

struct sockaddr_in
{
    short sin_family;
    USHORT sin_port;
    in_addr sin_addr;
    char sin_zero[8];
};

struct sockaddr_in6
{
    short sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    in6_addr sin6_addr;
    ULONG sin6_scope_id;
};

struct sockaddr_storage
{
    short ss_family;
    char ss_pad1[6];
    std::int64_t ss_align;
    char ss_pad2[112];
};

using SOCKADDR = sockaddr;
using PSOCKADDR = sockaddr*;
using LPSOCKADDR = sockaddr*;
using SOCKADDR_IN = sockaddr_in;
using SOCKADDR_IN6 = sockaddr_in6;
using SOCKADDR_STORAGE = sockaddr_storage;

struct addrinfo
{
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    sockaddr* ai_addr;
    addrinfo* ai_next;
};
using ADDRINFOA = addrinfo;
using PADDRINFOA = addrinfo*;

struct hostent
{
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};

struct linger
{
    USHORT l_onoff;
    USHORT l_linger;
};

struct WSABUF
{
    ULONG len;
    CHAR* buf;
};
using LPWSABUF = WSABUF*;

using WSAOVERLAPPED = OVERLAPPED;
using LPWSAOVERLAPPED = OVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped,
                                                    DWORD flags);

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
struct WSADATA
{
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

struct WSAPROTOCOL_INFOW;
using LPWSAPROTOCOL_INFOW = WSAPROTOCOL_INFOW*;

inline USHORT htons(USHORT value)
{
    return __builtin_bswap16(value);
}
inline USHORT ntohs(USHORT value)
{
    return __builtin_bswap16(value);
}
inline ULONG htonl(ULONG value)
{
    return __builtin_bswap32(value);
}
inline ULONG ntohl(ULONG value)
{
    return __builtin_bswap32(value);
}

// Start-up: version 2.0 to 2.2 are offered; the layer needs no start-up but keeps the count as Windows does.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group, DWORD flags);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
int shutdown(SOCKET s, int how);
int setsockopt(SOCKET s, int level, int option, const char* value, int length);
int getsockopt(SOCKET s, int level, int option, char* value, int* length);
int getsockname(SOCKET s, sockaddr* name, int* nameLength);
int getpeername(SOCKET s, sockaddr* name, int* nameLength);
// The inherit flag of a socket (close-on-exec on this platform); for other handles of the layer the call
// succeeds and changes nothing, since they are never inherited.
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesReceived, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesReceived, LPDWORD flags,
                sockaddr* from, LPINT fromLength, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags, const sockaddr* to,
              int toLength, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, LPDWORD bytes, BOOL wait, LPDWORD flags);

// The address areas that AcceptEx fills are the layer's own layout: read them with GetAcceptExSockaddrs. Each
// area needs at least 16 bytes more than the largest address (144 is what callers pass).
BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer, DWORD receiveDataLength,
              DWORD localAddressLength, DWORD remoteAddressLength, LPDWORD bytesReceived,
              LPOVERLAPPED overlapped);
void GetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength, DWORD localAddressLength,
                          DWORD remoteAddressLength, sockaddr** localAddress, LPINT localAddressLength_,
                          sockaddr** remoteAddress, LPINT remoteAddressLength_);

using LPFN_CONNECTEX = BOOL (*)(SOCKET s, const sockaddr* name, int nameLength, PVOID sendBuffer, DWORD sendLength,
                                LPDWORD bytesSent, LPOVERLAPPED overlapped);
inline constexpr GUID WSAID_CONNECTEX = {0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}};
// Served: SIO_GET_EXTENSION_FUNCTION_POINTER for WSAID_CONNECTEX, and SIO_TCP_INFO version 0 on a TCP socket.
int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength, LPDWORD bytesReturned,
             LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);

// Name resolution through the system's resolver. The results are Winsock error numbers (EAI_* above).
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* list);
int getnameinfo(const sockaddr* address, int addressLength, char* host, DWORD hostLength, char* service,
                DWORD serviceLength, int flags);
// The older functions keep their result in storage of the calling thread, valid until its next call.
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* address, int length, int type);
// The classic one-to-four-part dotted notation; INADDR_NONE when the text is not an address.
ULONG inet_addr(const char* text);
// Dotted text in storage of the calling thread.
char* inet_ntoa(in_addr address);

enum COMPUTER_NAME_FORMAT
{
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
    ComputerNamePhysicalNetBIOS,
    ComputerNamePhysicalDnsHostname,
    ComputerNamePhysicalDnsDomain,
    ComputerNamePhysicalDnsFullyQualified,
};
#define MAX_COMPUTERNAME_LENGTH 15
// The NetBIOS name is the host name's first label in capitals, at most 15 characters; the fully qualified name
// is the host name's canonical name from the resolver, or the host name itself when it has none.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);

#define IDN_ALLOW_UNASSIGNED 0x01
#define IDN_USE_STD3_ASCII_RULES 0x02
// IDNA conversion of a host name to its ASCII form (libidn2, UTS #46).
int IdnToAscii(DWORD flags, LPCWSTR unicode, int unicodeLength, LPWSTR ascii, int asciiLength);
