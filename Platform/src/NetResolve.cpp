// Name resolution and host names on glibc's resolver and libidn2, in the neutral types of NetSys.h.
#include "NetSys.h"
#include "Win32/Errors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform::Net
{
namespace
{
// Gives -1 for an unknown family, while 0 stays "unspecified". Callers differ on 0: ResolveNames
// accepts it, NameOfAddress rejects it.
int ToLinuxFamily(int family)
{
    return family == kWinAfInet ? AF_INET : family == kWinAfInet6 ? AF_INET6 : family == 0 ? AF_UNSPEC : -1;
}

// Only the two internet families are translated; any other value passes through unchanged.
int ToWindowsFamily(int family)
{
    return family == AF_INET ? kWinAfInet : family == AF_INET6 ? kWinAfInet6 : family;
}

// Windows and Linux agree on AI_PASSIVE, AI_CANONNAME and AI_NUMERICHOST; the name-info flags differ.
int ToLinuxNameInfoFlags(int flags)
{
    // Each bit is translated singly because the same value means different things: 0x02 asks for a
    // numeric host on Windows, but is NI_NUMERICSERV in glibc. Bits not listed are dropped.
    int result = 0;
    if (flags & 0x01)
        result |= NI_NOFQDN;
    if (flags & 0x02)
        result |= NI_NUMERICHOST;
    if (flags & 0x04)
        result |= NI_NAMEREQD;
    if (flags & 0x08)
        result |= NI_NUMERICSERV;
    if (flags & 0x10)
        result |= NI_DGRAM;
    return result;
}

// Copies everything out of the hostent, whose pointers lead into the caller's work buffer, so it
// must run while that buffer lives. Addresses are raw bytes, 4 for IPv4 and 16 for IPv6, and are
// stored with an explicit length because they may contain zeros.
void FillHostEntry(const hostent& host, HostEntry* entry)
{
    entry->name = host.h_name != nullptr ? host.h_name : "";
    entry->family = ToWindowsFamily(host.h_addrtype);
    entry->aliases.clear();
    entry->addresses.clear();
    for (char** alias = host.h_aliases; alias != nullptr && *alias != nullptr; ++alias)
        entry->aliases.emplace_back(*alias);
    for (char** address = host.h_addr_list; address != nullptr && *address != nullptr; ++address)
        entry->addresses.emplace_back(*address, static_cast<size_t>(host.h_length));
}

DWORD HostError(int error)
{
    switch (error)
    {
    case HOST_NOT_FOUND:
        return WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
        return WSATRY_AGAIN;
    case NO_RECOVERY:
        return WSANO_RECOVERY;
    // Also covers NO_DATA, where the name exists but has no address of the requested kind.
    default:
        return WSANO_DATA;
    }
}
}

// Returns 0 or a Winsock error code as its result, without setting the last error itself. Results
// are appended to addresses, and canonicalName is written only when the resolver supplies one.
int ResolveNames(const char* node, const char* service, int flags, int family, int socketType, int protocol,
                 std::string* canonicalName, std::vector<ResolvedAddress>* addresses)
{
    addrinfo hints {};
    // Only the three flags whose values agree on both systems pass; other bits could mean
    // something else to glibc.
    hints.ai_flags = flags & (AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST);
    hints.ai_family = ToLinuxFamily(family);
    if (hints.ai_family < 0)
        return WSAEAFNOSUPPORT;
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(node, service, &hints, &list);
    if (result != 0)
        return static_cast<int>(Win32ErrorFromResolver(result));
    // The resolver puts the canonical name on the first entry alone, so the loop needn't look for
    // it.
    if (list->ai_canonname != nullptr)
        *canonicalName = list->ai_canonname;
    for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
    {
        ResolvedAddress resolved {};
        resolved.family = ToWindowsFamily(entry->ai_family);
        resolved.socketType = entry->ai_socktype;
        resolved.protocol = entry->ai_protocol;
        if (entry->ai_addrlen > sizeof resolved.address)
            continue;
        std::memcpy(resolved.address, entry->ai_addr, entry->ai_addrlen);
        const std::uint16_t windowsFamily = static_cast<std::uint16_t>(resolved.family);
        // Overwrites the leading family field with the Windows number, for IPv6 23 in place of 10.
        // This must follow the copy of the address, which would otherwise restore the Linux value.
        std::memcpy(resolved.address, &windowsFamily, sizeof windowsFamily);
        resolved.length = static_cast<int>(entry->ai_addrlen);
        addresses->push_back(resolved);
    }
    freeaddrinfo(list);
    return 0;
}

int NameOfAddress(const void* address, int length, std::string* host, std::string* service, int flags)
{
    // Two bytes are the least that hold the family, and the upper bound keeps the copy below
    // inside native.
    if (address == nullptr || length < 2 || length > static_cast<int>(sizeof(sockaddr_storage)))
        return WSAEFAULT;
    // Zeroed first, so fields beyond a short input read as zero.
    sockaddr_storage native {};
    std::memcpy(&native, address, static_cast<size_t>(length));
    std::uint16_t family;
    std::memcpy(&family, address, sizeof family);
    const int linuxFamily = ToLinuxFamily(family);
    if (linuxFamily <= 0)
        return WSAEAFNOSUPPORT;
    native.ss_family = static_cast<sa_family_t>(linuxFamily);
    // The length follows from the family, not from the caller: an IPv4 address passed in a
    // 128-byte storage structure still goes on as 16 bytes.
    const socklen_t nativeLength = linuxFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char hostBuffer[NI_MAXHOST];
    char serviceBuffer[NI_MAXSERV];
    // An output the caller doesn't want is passed as null with size 0, which tells getnameinfo to
    // skip it.
    const int result = getnameinfo(reinterpret_cast<sockaddr*>(&native), nativeLength,
                                   host != nullptr ? hostBuffer : nullptr, host != nullptr ? sizeof hostBuffer : 0,
                                   service != nullptr ? serviceBuffer : nullptr,
                                   service != nullptr ? sizeof serviceBuffer : 0, ToLinuxNameInfoFlags(flags));
    if (result != 0)
        return static_cast<int>(Win32ErrorFromResolver(result));
    if (host != nullptr)
        *host = hostBuffer;
    if (service != nullptr)
        *service = serviceBuffer;
    return 0;
}

bool HostByName(const char* name, HostEntry* entry)
{
    hostent host;
    hostent* result = nullptr;
    int error = 0;
    std::vector<char> work(4096);
    // ERANGE means the work buffer was too small; it doubles from 4096 to 8192 and so on until the
    // answer fits. Each retry fills host afresh, so no pointer into the old buffer survives.
    while (gethostbyname_r(name, &host, work.data(), work.size(), &result, &error) == ERANGE)
        work.resize(work.size() * 2);
    // The result pointer decides, not the return value, as a name that isn't found can come back
    // with return value 0.
    if (result == nullptr)
    {
        SetLastError(HostError(error));
        return false;
    }
    FillHostEntry(host, entry);
    return true;
}

// The address is in binary network order, not text, and family is the Windows number. Buffer
// growth and errors work as in HostByName.
bool HostByAddress(const void* address, int length, int family, HostEntry* entry)
{
    hostent host;
    hostent* result = nullptr;
    int error = 0;
    std::vector<char> work(4096);
    while (gethostbyaddr_r(address, static_cast<socklen_t>(length), ToLinuxFamily(family), &host, work.data(),
                           work.size(), &result, &error) == ERANGE)
        work.resize(work.size() * 2);
    if (result == nullptr)
    {
        SetLastError(HostError(error));
        return false;
    }
    FillHostEntry(host, entry);
    return true;
}

// inet_aton also takes short forms: "10.1" is read as 10.0.0.1. On failure the output is left
// untouched.
bool ParseDottedAddress(const char* text, std::uint32_t* networkOrder)
{
    in_addr address;
    if (text == nullptr || inet_aton(text, &address) == 0)
        return false;
    *networkOrder = address.s_addr;
    return true;
}

std::string FormatDottedAddress(std::uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN];
    in_addr address;
    address.s_addr = networkOrder;
    return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}

std::string HostName()
{
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return {};
    // A truncated name may arrive without a terminator, so one is forced.
    name[sizeof name - 1] = 0;
    return name;
}

// Falls back to the plain host name when resolution fails or yields no canonical name; the result
// is empty only if the host name itself is.
std::string CanonicalHostName()
{
    const std::string name = HostName();
    std::string canonical;
    std::vector<ResolvedAddress> addresses;
    if (!name.empty() && ResolveNames(name.c_str(), nullptr, AI_CANONNAME, 0, 0, 0, &canonical, &addresses) == 0 &&
        !canonical.empty())
        return canonical;
    return name;
}

bool ToAsciiHostName(const std::string& utf8, bool std3Rules, std::string* ascii)
{
    char* output = nullptr;
    // Nontransitional processing keeps characters such as "ß": "faß.de" becomes "xn--fa-hia.de",
    // not "fass.de". The STD3 rules further limit ASCII characters to letters, digits and hyphens.
    const int flags = IDN2_NONTRANSITIONAL | (std3Rules ? IDN2_USE_STD3_ASCII_RULES : 0);
    if (idn2_to_ascii_8z(utf8.c_str(), &output, flags) != IDN2_OK)
        return false;
    *ascii = output;
    // The library allocated the output, so it is copied first and then released with the library's
    // own function.
    idn2_free(output);
    return true;
}
}
