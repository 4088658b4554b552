// The Winsock functions, in Windows types, on the Linux side of NetSys.h.
#include "NetSys.h"
#include "Win32/Text.h"
#include "Win32/Winsock.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace Platform;

// AsIoBuffers reinterprets whole arrays of one type as the other, so the element size and the
// place of the pointer must agree.
static_assert(sizeof(WSABUF) == sizeof(Net::IoBuffer));
static_assert(offsetof(WSABUF, buf) == offsetof(Net::IoBuffer, buf));
// Socket addresses go to the Net functions without conversion, so these types must keep the sizes
// that Linux uses too.
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_storage) == 128);

namespace
{
// Successful WSAStartup calls not yet matched by WSACleanup. The socket functions here do not
// consult it.
std::atomic<int> g_startups {0};

// Only translates the outcome into the Winsock convention; it sets no error code itself.
int Result(bool ok)
{
    return ok ? 0 : SOCKET_ERROR;
}

const Net::IoBuffer* AsIoBuffers(const WSABUF* buffers)
{
    return reinterpret_cast<const Net::IoBuffer*>(buffers);
}

// Callers get this function's address from WSAIoctl, not by name. Data to send along with the
// connection is refused, so the byte count is reported as 0.
BOOL ConnectExImpl(SOCKET s, const sockaddr* name, int nameLength, PVOID, DWORD sendLength, LPDWORD bytesSent,
                   LPOVERLAPPED overlapped)
{
    if (sendLength != 0)
    {
        WSASetLastError(WSAEOPNOTSUPP);
        return FALSE;
    }
    if (bytesSent != nullptr)
        *bytesSent = 0;
    return Net::Connect(s, name, nameLength, overlapped) ? TRUE : FALSE;
}

// Copies text into a caller's UTF-16 buffer with the GetComputerName contract for *size.
BOOL CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD size, DWORD shortError)
{
    if (size == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // On failure *size is the room needed with the terminator, on success the length without it.
    // For "HOST" a size of 4 fails and becomes 5; a retry with 5 succeeds and leaves 4.
    if (buffer == nullptr || *size < name.size() + 1)
    {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(shortError);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

// Storage of gethostbyname and gethostbyaddr, one per thread as on Windows.
struct HostStorage
{
    hostent host {};
    Net::HostEntry entry;
    std::vector<char*> aliases;
    std::vector<char*> addresses;

    // Builds the C view over entry, copying no text: the pointers lead into its strings and into
    // the two vectors. They hold until the next lookup on the same thread changes entry.
    hostent* Fill()
    {
        aliases.clear();
        addresses.clear();
        // Iterates by reference, because a pointer into a loop copy would dangle after each pass.
        for (std::string& alias : entry.aliases)
            aliases.push_back(alias.data());
        // The null entry ends the list for callers, who get no count; an empty list is a lone
        // null.
        aliases.push_back(nullptr);
        for (std::string& address : entry.addresses)
            addresses.push_back(address.data());
        addresses.push_back(nullptr);
        host.h_name = entry.name.data();
        host.h_aliases = aliases.data();
        host.h_addrtype = static_cast<short>(entry.family);
        // The structure has room for one length, which is taken from the first address; with no
        // address it is 0.
        host.h_length = static_cast<short>(entry.addresses.empty() ? 0 : entry.addresses[0].size());
        host.h_addr_list = addresses.data();
        return &host;
    }
};
thread_local HostStorage t_host;
}

// Returns its error code directly and does not set the last error. Version 2.2 arrives as 0x0202,
// with the major number in the low byte.
int WSAStartup(WORD versionRequested, LPWSADATA data)
{
    if (data == nullptr)
        return WSAEFAULT;
    std::memset(data, 0, sizeof *data);
    data->wHighVersion = MAKEWORD(2, 2);
    const BYTE major = LOBYTE(versionRequested);
    const BYTE minor = HIBYTE(versionRequested);
    // A request for 1.1 is turned down and not counted, so it needs no matching WSACleanup.
    if (major < 2)
    {
        data->wVersion = MAKEWORD(2, 2);
        return WSAVERNOTSUPPORTED;
    }
    // Requests above 2.2 get 2.2, while 2.0, 2.1 and 2.2 are granted as asked: 3.0 and 2.3 both
    // yield 2.2.
    data->wVersion = major > 2 || minor > 2 ? MAKEWORD(2, 2) : versionRequested;
    // Programs for version 2 and later are expected to ignore these two limits.
    data->iMaxSockets = 0;
    data->iMaxUdpDg = 0;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    ++g_startups;
    return 0;
}

int WSACleanup()
{
    int count = g_startups.load();
    // The exchange succeeds only if the count is still the one read, and otherwise reloads it.
    // With one startup left and two threads here, one takes it from 1 to 0 and the other sees 0
    // and fails, so the count cannot go negative.
    while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1))
    {
    }
    // After a successful exchange count still holds the old value, at least 1, so this is true
    // only when there was nothing to release.
    if (count <= 0)
    {
        WSASetLastError(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    return 0;
}

// Winsock and Win32 errors share one slot, so any call in between that sets the last error
// replaces the socket error.
int WSAGetLastError()
{
    return static_cast<int>(GetLastError());
}

void WSASetLastError(int error)
{
    SetLastError(static_cast<DWORD>(error));
}

SOCKET socket(int af, int type, int protocol)
{
    return Net::Open(af, type, protocol, false);
}

// The group and the flags are ignored. Creating a socket from a protocol description is refused,
// since nothing here would read it.
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP, DWORD)
{
    if (info != nullptr)
    {
        WSASetLastError(WSAEINVAL);
        return INVALID_SOCKET;
    }
    // Windows hands a new socket to child processes unless told otherwise; Linux must be told to close it at
    // exec instead, and the layer's rule is that nothing is inherited unless made inheritable on purpose.
    return Net::Open(af, type, protocol, false);
}

int closesocket(SOCKET s)
{
    return Result(Net::Close(s));
}

int bind(SOCKET s, const sockaddr* name, int nameLength)
{
    return Result(Net::Bind(s, name, nameLength));
}

int listen(SOCKET s, int backlog)
{
    return Result(Net::Listen(s, backlog));
}

int shutdown(SOCKET s, int how)
{
    return Result(Net::Shutdown(s, how));
}

int setsockopt(SOCKET s, int level, int option, const char* value, int length)
{
    return Result(Net::SetOption(s, level, option, value, length));
}

int getsockopt(SOCKET s, int level, int option, char* value, int* length)
{
    return Result(Net::GetOption(s, level, option, value, length));
}

int getsockname(SOCKET s, sockaddr* name, int* nameLength)
{
    return Result(Net::LocalName(s, name, nameLength));
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength)
{
    return Result(Net::PeerName(s, name, nameLength));
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags)
{
    bool ok = true;
    // SetInherit's return value tells whether ok holds a result. The mask picks the bit and flags
    // gives its value: mask and flags both set to HANDLE_FLAG_INHERIT turn it on, mask alone turns
    // it off, and flags alone does nothing.
    if ((mask & HANDLE_FLAG_INHERIT) != 0 && Net::SetInherit(handle, (flags & HANDLE_FLAG_INHERIT) != 0, &ok))
        return ok ? TRUE : FALSE;
    return TRUE;
}

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesReceived, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    // Completion routines are refused in all four send and receive functions; completion is
    // reported through the overlapped structure.
    if (routine != nullptr)
    {
        WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    return Result(Net::Receive(s, AsIoBuffers(buffers), bufferCount, bytesReceived, flags, nullptr, nullptr,
                               overlapped));
}

int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    if (routine != nullptr)
    {
        WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    return Result(Net::Send(s, AsIoBuffers(buffers), bufferCount, bytesSent, flags, nullptr, 0, overlapped));
}

int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesReceived, LPDWORD flags,
                sockaddr* from, LPINT fromLength, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    // The sender's address is required here; a caller that does not want it uses WSARecv. If both
    // checks fail, the completion routine decides the error code.
    if (routine != nullptr || from == nullptr || fromLength == nullptr)
    {
        WSASetLastError(routine != nullptr ? WSAEOPNOTSUPP : WSAEFAULT);
        return SOCKET_ERROR;
    }
    return Result(
        Net::Receive(s, AsIoBuffers(buffers), bufferCount, bytesReceived, flags, from, fromLength, overlapped));
}

int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags, const sockaddr* to,
              int toLength, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    // The destination is required, even on a connected socket; WSASend is the call without one.
    if (routine != nullptr || to == nullptr)
    {
        WSASetLastError(routine != nullptr ? WSAEOPNOTSUPP : WSAEFAULT);
        return SOCKET_ERROR;
    }
    return Result(Net::Send(s, AsIoBuffers(buffers), bufferCount, bytesSent, flags, to, toLength, overlapped));
}

// Does not wait: while the operation is pending the call fails with WSA_IO_INCOMPLETE, whatever
// the wait argument says.
BOOL WSAGetOverlappedResult(SOCKET, LPWSAOVERLAPPED overlapped, LPDWORD bytes, BOOL, LPDWORD flags)
{
    if (overlapped == nullptr || bytes == nullptr || flags == nullptr)
    {
        WSASetLastError(WSAEFAULT);
        return FALSE;
    }
    // The acquire load keeps the reads of InternalHigh and Offset below from moving ahead of the
    // status check, as another thread may be completing the operation.
    const ULONG_PTR status = __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
    if (status == ERROR_IO_PENDING)
    {
        WSASetLastError(WSA_IO_INCOMPLETE);
        return FALSE;
    }
    *bytes = static_cast<DWORD>(overlapped->InternalHigh);
    *flags = overlapped->Offset;
    // Internal holds an ordinary error code, not an NTSTATUS, so it can become the last error as
    // it is. The byte count and flags have been stored by now even for a failed operation.
    if (status != ERROR_SUCCESS)
    {
        WSASetLastError(static_cast<int>(status));
        return FALSE;
    }
    return TRUE;
}

BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer, DWORD receiveDataLength,
              DWORD localAddressLength, DWORD remoteAddressLength, LPDWORD bytesReceived, LPOVERLAPPED overlapped)
{
    // Receiving the first data together with the connection is not supported, so the output buffer
    // carries just the two addresses.
    if (receiveDataLength != 0)
    {
        WSASetLastError(WSAEOPNOTSUPP);
        return FALSE;
    }
    if (bytesReceived != nullptr)
        *bytesReceived = 0;
    return Net::Accept(listenSocket, acceptSocket, outputBuffer, localAddressLength, remoteAddressLength,
                       overlapped)
               ? TRUE
               : FALSE;
}

void GetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength, DWORD localAddressLength, DWORD,
                          sockaddr** localAddress, LPINT localLength, sockaddr** remoteAddress, LPINT remoteLength)
{
    // The lengths must be those given to AcceptEx, because the positions are worked out from them.
    // With no receive data and a local length of 32, the local slot starts at 0 and the remote
    // slot at 32.
    auto* area = static_cast<std::uint8_t*>(outputBuffer) + receiveDataLength;
    // A slot begins with a 4-byte length, and the address follows at offset 8; in a slot at 32 it
    // lies at 40. A length of 0 yields a null pointer. The results point into the caller's buffer
    // and live as long as it does.
    const auto take = [](std::uint8_t* at, sockaddr** address, LPINT length) {
        std::uint32_t stored;
        // Copied bytewise, because the caller's buffer need not be aligned for an integer.
        std::memcpy(&stored, at, sizeof stored);
        *address = stored != 0 ? reinterpret_cast<sockaddr*>(at + 8) : nullptr;
        *length = static_cast<int>(stored);
    };
    take(area, localAddress, localLength);
    take(area + localAddressLength, remoteAddress, remoteLength);
}

namespace
{
int TcpInfo(SOCKET s, const void* in, DWORD inLength, void* out, DWORD outLength, LPDWORD bytesReturned)
{
    // Starting from 1 makes missing or wrongly sized input fail the check below; a caller must ask
    // for version 0 explicitly.
    DWORD version = 1;
    if (in != nullptr && inLength == sizeof version)
        std::memcpy(&version, in, sizeof version);
    if (version != 0)
    {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (out == nullptr || outLength < sizeof(TCP_INFO_v0))
    {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    Net::TcpStatistics statistics;
    if (!Net::TcpStatisticsOf(s, &statistics))
        return SOCKET_ERROR;
    // Zeroed first, so fields without a counterpart in the statistics read as 0.
    TCP_INFO_v0 info {};
    info.State = static_cast<TCPSTATE>(statistics.state);
    info.Mss = statistics.mss;
    info.TimestampsEnabled = statistics.timestamps ? 1 : 0;
    info.RttUs = statistics.rttUs;
    info.MinRttUs = statistics.minRttUs;
    info.Cwnd = statistics.congestionWindow;
    info.BytesOut = statistics.bytesOut;
    info.BytesIn = statistics.bytesIn;
    info.BytesRetrans = statistics.bytesRetransmitted;
    std::memcpy(out, &info, sizeof info);
    if (bytesReturned != nullptr)
        *bytesReturned = sizeof info;
    return 0;
}
}

int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength, LPDWORD bytesReturned,
             LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine)
{
    // Both requests served here finish at once, so there is nothing to complete later.
    if (overlapped != nullptr || routine != nullptr)
    {
        WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    // The statistics' own lookup tells a value that is no socket.
    if (code == SIO_TCP_INFO)
        return TcpInfo(s, in, inLength, out, outLength, bytesReturned);
    int type = 0;
    int typeLength = sizeof type;
    // The type itself is not used. The query makes a bad socket fail with its own error before the
    // code and buffers are judged.
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLength) != 0)
        return SOCKET_ERROR;
    // ConnectEx is the one extension handed out; any other GUID, or input of another size, ends in
    // WSAEINVAL.
    if (code != SIO_GET_EXTENSION_FUNCTION_POINTER || in == nullptr || inLength != sizeof(GUID) ||
        !(*static_cast<const GUID*>(in) == WSAID_CONNECTEX))
    {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (out == nullptr || outLength < sizeof(LPFN_CONNECTEX))
    {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // The typed variable makes the compiler check the signature against LPFN_CONNECTEX before the
    // pointer is copied as raw bytes.
    const LPFN_CONNECTEX function = ConnectExImpl;
    std::memcpy(out, &function, sizeof function);
    if (bytesReturned != nullptr)
        *bytesReturned = sizeof function;
    return 0;
}

// Hands the caller a linked list in the resolver's order, to be released with freeaddrinfo. An
// error is both returned and stored as the last error, and *result is then null.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    if (result == nullptr)
        return WSAEINVAL;
    *result = nullptr;
    std::string canonical;
    std::vector<Net::ResolvedAddress> addresses;
    const int error = Net::ResolveNames(node, service, hints != nullptr ? hints->ai_flags : 0,
                                        hints != nullptr ? hints->ai_family : AF_UNSPEC,
                                        hints != nullptr ? hints->ai_socktype : 0,
                                        hints != nullptr ? hints->ai_protocol : 0, &canonical, &addresses);
    if (error != 0)
    {
        WSASetLastError(error);
        return error;
    }
    // Each entry is one block holding the record, its address and (first entry only) the canonical name.
    addrinfo** tail = result;
    for (size_t i = 0; i < addresses.size(); ++i)
    {
        const Net::ResolvedAddress& resolved = addresses[i];
        // The extra 1 is for the terminator: "host" adds 5 bytes to the first block, and later
        // blocks add none.
        const size_t nameSize = i == 0 && !canonical.empty() ? canonical.size() + 1 : 0;
        // Zeroed memory matters: ai_next is null until another entry is linked, so the list is
        // properly ended after every pass, and ai_canonname stays null where no name is stored.
        auto* block = static_cast<std::uint8_t*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_storage) + nameSize));
        if (block == nullptr)
        {
            // Releases the entries linked so far; the failed one was not linked yet.
            freeaddrinfo(*result);
            *result = nullptr;
            WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
            return WSA_NOT_ENOUGH_MEMORY;
        }
        auto* entry = reinterpret_cast<addrinfo*>(block);
        entry->ai_flags = hints != nullptr ? hints->ai_flags : 0;
        entry->ai_family = resolved.family;
        entry->ai_socktype = resolved.socketType;
        entry->ai_protocol = resolved.protocol;
        entry->ai_addrlen = static_cast<size_t>(resolved.length);
        entry->ai_addr = reinterpret_cast<sockaddr*>(block + sizeof(addrinfo));
        std::memcpy(entry->ai_addr, resolved.address, static_cast<size_t>(resolved.length));
        if (nameSize != 0)
        {
            entry->ai_canonname = reinterpret_cast<char*>(block + sizeof(addrinfo) + sizeof(sockaddr_storage));
            std::memcpy(entry->ai_canonname, canonical.c_str(), nameSize);
        }
        *tail = entry;
        // The tail is the address of the link to fill next, first the caller's pointer and then an
        // ai_next, so the first entry needs no special case.
        tail = &entry->ai_next;
    }
    // A lookup that succeeds without any address is reported as an error, so success means at
    // least one entry.
    if (*result == nullptr)
    {
        WSASetLastError(WSANO_DATA);
        return WSANO_DATA;
    }
    return 0;
}

void freeaddrinfo(addrinfo* list)
{
    while (list != nullptr)
    {
        // Read before the block is freed, because the link lies inside it. The address and name
        // share that block, so one free releases all three.
        addrinfo* next = list->ai_next;
        std::free(list);
        list = next;
    }
}

int getnameinfo(const sockaddr* address, int addressLength, char* host, DWORD hostLength, char* service,
                DWORD serviceLength, int flags)
{
    std::string hostText;
    std::string serviceText;
    int error = Net::NameOfAddress(address, addressLength, host != nullptr ? &hostText : nullptr,
                                   service != nullptr ? &serviceText : nullptr, flags);
    // Both lengths are checked before either buffer is written, so a failure leaves the output
    // untouched. The text needs room for its terminator: 9 characters fail with a length of 9 and
    // fit with 10.
    if (error == 0 && ((host != nullptr && hostText.size() >= hostLength) ||
                       (service != nullptr && serviceText.size() >= serviceLength)))
        error = WSAEFAULT;
    if (error != 0)
    {
        WSASetLastError(error);
        return error;
    }
    if (host != nullptr)
        std::memcpy(host, hostText.c_str(), hostText.size() + 1);
    if (service != nullptr)
        std::memcpy(service, serviceText.c_str(), serviceText.size() + 1);
    return 0;
}

// The result belongs to the calling thread's storage and must not be freed. The next gethostbyname
// or gethostbyaddr on that thread overwrites it.
hostent* gethostbyname(const char* name)
{
    if (name == nullptr || !Net::HostByName(name, &t_host.entry))
        return nullptr;
    return t_host.Fill();
}

hostent* gethostbyaddr(const char* address, int length, int type)
{
    if (address == nullptr || !Net::HostByAddress(address, length, type, &t_host.entry))
        return nullptr;
    return t_host.Fill();
}

ULONG inet_addr(const char* text)
{
    std::uint32_t address;
    return Net::ParseDottedAddress(text, &address) ? address : INADDR_NONE;
}

char* inet_ntoa(in_addr address)
{
    thread_local char text[16];
    const std::string dotted = Net::FormatDottedAddress(address.s_addr);
    std::memcpy(text, dotted.c_str(), std::min(dotted.size() + 1, sizeof text));
    return text;
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size)
{
    std::string name = Net::HostName();
    // Keeps the part before the first dot; without a dot, find gives npos and the whole name
    // stays. So "web01.example.org" ends up as "WEB01" after the upper-casing below.
    name = name.substr(0, name.find('.'));
    if (name.size() > MAX_COMPUTERNAME_LENGTH)
        name.resize(MAX_COMPUTERNAME_LENGTH);
    std::u16string wide = Utf8ToUtf16(name);
    CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return CopyName(wide, buffer, size, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size)
{
    std::string name;
    switch (format)
    {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
        // These formats inherit the shortened upper-case name and also ERROR_BUFFER_OVERFLOW for a
        // short buffer, where the others give ERROR_MORE_DATA.
        return GetComputerNameW(buffer, size);
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
        name = Net::HostName();
        name = name.substr(0, name.find('.'));
        break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
    {
        name = Net::CanonicalHostName();
        const size_t dot = name.find('.');
        // Everything after the first dot: "web01.example.org" gives "example.org". A name without
        // a dot gives an empty domain, which is a success with *size 0.
        name = dot == std::string::npos ? std::string() : name.substr(dot + 1);
        break;
    }
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
        name = Net::CanonicalHostName();
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CopyName(Utf8ToUtf16(name), buffer, size, ERROR_MORE_DATA);
}

// Returns the number of characters written or needed, and 0 on failure. A length of -1 means
// terminated input; 0 and other negative lengths are refused.
int IdnToAscii(DWORD flags, LPCWSTR unicode, int unicodeLength, LPWSTR ascii, int asciiLength)
{
    if (unicode == nullptr || unicodeLength == 0 || unicodeLength < -1 || asciiLength < 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t length = unicodeLength == -1 ? lstrlenW(unicode) : static_cast<size_t>(unicodeLength);
    std::string converted;
    if (!Net::ToAsciiHostName(Utf16ToUtf8(std::u16string_view(unicode, length)),
                              (flags & IDN_USE_STD3_ASCII_RULES) != 0, &converted))
    {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    // The output keeps a terminator when the input had one.
    const std::u16string wide = Utf8ToUtf16(converted);
    // For a result of "abc" this is 4 when the input length was -1, and 3 when the length was
    // explicit; the caller then gets no terminator.
    const size_t needed = wide.size() + (unicodeLength == -1 ? 1 : 0);
    // A length of 0 asks for the size alone, so the output pointer is not looked at.
    if (asciiLength == 0)
        return static_cast<int>(needed);
    if (ascii == nullptr || static_cast<size_t>(asciiLength) < needed)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Reading one character past the text is valid, because a std::u16string stores its terminator
    // there.
    std::memcpy(ascii, wide.data(), needed * sizeof(WCHAR));
    return static_cast<int>(needed);
}
