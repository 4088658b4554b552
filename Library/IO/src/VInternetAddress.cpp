/*
 * Stores IPv4 and IPv6 socket addresses behind one interface and fills, compares, increments and
 * prints them. Parse splits off the port and passes the rest to the family's SetFromText. The
 * setters taking text, a sockaddr, an addrinfo or a hostent clear m_valid first and set it again
 * only on success, and the getters for text, bytes and sockaddr give nothing without it. Address
 * and port are kept in network byte order, so IPv4 arithmetic goes through HostOrder. Comparisons
 * cast the other address to their own type, so the two families never match.
 */
#include "IO/VInternetAddress.h"

#include "Core/VStringToNumber.h"
#include "Core/VTrim.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstring>
#include <string>

namespace
{
// The port rule of Equals and IsInSubnet: both given and different is a mismatch.
bool PortsDiffer(USHORT a, USHORT b)
{
    // Port 0 stands for no port: 21 against 0 is no mismatch, 21 against 22 is.
    return a != 0 && b != 0 && a != b;
}

VUnicodeString Widen(const std::string& text)
{
    return VUnicodeString(text.c_str());
}
}

bool VInternetAddressBase::Parse(const WCHAR* text)
{
    // Cleared before the split, so text that fails there does not leave the previous address in
    // force.
    m_valid = false;
    VUnicodeString host;
    USHORT port = 0;
    if (!SplitHostAndPort(VUnicodeString(text), &host, &port, nullptr))
        return false;
    return SetFromText(static_cast<const WCHAR*>(host), port);
}

bool VInternetAddressBase::Parse(const char* text)
{
    m_valid = false;
    VString host;
    USHORT port = 0;
    if (!SplitHostAndPort(VString(text), &host, &port))
        return false;
    return SetFromText(static_cast<const char*>(host), port);
}

void VInternetAddressBase::GetTextA(VString* text, bool withPort)
{
    VUnicodeString wide;
    GetText(&wide, withPort);
    *text = VString(wide);
}

VAddressIPv4::VAddressIPv4() : m_address {}
{
    m_address.sin_family = AF_INET;
}

bool VAddressIPv4::IsInSubnet(IInternetAddress* other, unsigned prefixLength)
{
    auto* peer = dynamic_cast<VAddressIPv4*>(other);
    if (!m_valid || peer == nullptr || !peer->m_valid)
        return false;
    // A prefix over 32 counts as 32.
    const unsigned bits = std::min(prefixLength, 32u);
    const ULONG mask = bits == 0 ? 0 : ~0u << (32 - bits);
    if (PortsDiffer(GetPort(), peer->GetPort()))
        return false;
    return (HostOrder() & mask) == (peer->HostOrder() & mask);
}

bool VAddressIPv4::Equals(IInternetAddress* other)
{
    auto* peer = dynamic_cast<VAddressIPv4*>(other);
    if (!m_valid || peer == nullptr || !peer->m_valid || PortsDiffer(GetPort(), peer->GetPort()))
        return false;
    return m_address.sin_addr.s_addr == peer->m_address.sin_addr.s_addr;
}

bool VAddressIPv4::IsAny()
{
    return m_valid && m_address.sin_addr.s_addr == 0;
}

bool VAddressIPv4::IsLoopback()
{
    return m_valid && (HostOrder() >> 24) == 127;
}

bool VAddressIPv4::SetSockaddr(const sockaddr* address, int)
{
    m_valid = false;
    if (address == nullptr || address->sa_family != AF_INET)
        return false;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // Only port and address are taken over; the family was set at construction and does not
    // change.
    m_address.sin_port = in->sin_port;
    m_address.sin_addr = in->sin_addr;
    m_valid = true;
    return true;
}

bool VAddressIPv4::SetFromAddrinfo(const addrinfo* entry)
{
    m_valid = false;
    if (entry == nullptr || entry->ai_family != AF_INET)
        return false;
    m_socketType = entry->ai_socktype;
    m_protocol = entry->ai_protocol;
    return SetSockaddr(entry->ai_addr, static_cast<int>(entry->ai_addrlen));
}

bool VAddressIPv4::SetFromHostent(const hostent* host, int index, USHORT port)
{
    m_valid = false;
    if (host == nullptr || host->h_addrtype != AF_INET || index < 0 || host->h_addr_list == nullptr)
        return false;
    // The list has no count, only a null at its end, so it is walked from the start; an index past
    // the end is refused without reading beyond that null.
    for (int i = 0; i <= index; ++i)
        if (host->h_addr_list[i] == nullptr)
            return false;
    std::memcpy(&m_address.sin_addr, host->h_addr_list[index], 4);
    SetPort(port);
    m_valid = true;
    return true;
}

bool VAddressIPv4::SetFromText(const WCHAR* address, USHORT port)
{
    return SetFromText(static_cast<const char*>(VString(address)), port);
}

bool VAddressIPv4::SetFromText(const char* address, USHORT port)
{
    m_valid = false;
    // The port is stored even if the address text is then refused.
    SetPort(port);
    const ULONG value = inet_addr(address);
    if (value == INADDR_NONE)
        return false;
    // inet_addr already returns network byte order, so no conversion is needed.
    m_address.sin_addr.s_addr = value;
    m_valid = true;
    return true;
}

void VAddressIPv4::SetPort(USHORT port)
{
    m_address.sin_port = htons(port);
}

bool VAddressIPv4::SetAddressBytes(const void* bytes, int length)
{
    // A wrong length leaves the stored address and its validity as they were.
    if (length != 4)
        return false;
    std::memcpy(&m_address.sin_addr, bytes, 4);
    m_valid = true;
    return true;
}

void VAddressIPv4::GetText(VUnicodeString* text, bool withPort)
{
    if (!m_valid)
    {
        text->Empty();
        return;
    }
    // Dotted decimal written here: the server writes the addresses of a log line at each file it moves, and the
    // system's formatter costs more than the rest of the line's fields.
    char result[24];
    char* at = result;
    const ULONG host = HostOrder();
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        at = std::to_chars(at, std::end(result), (host >> shift) & 0xFF).ptr;
        if (shift != 0)
            *at++ = '.';
    }
    if (withPort)
    {
        *at++ = ':';
        at = std::to_chars(at, std::end(result), GetPort()).ptr;
    }
    *text = VUnicodeString(result, static_cast<int>(at - result));
}

// The returned pointer leads into this object, so it must not outlive it, and later changes show
// through it.
bool VAddressIPv4::GetAddressBytes(const void** bytes, int* length)
{
    if (!m_valid)
        return false;
    *bytes = &m_address.sin_addr;
    *length = 4;
    return true;
}

USHORT VAddressIPv4::GetPort()
{
    return ntohs(m_address.sin_port);
}

bool VAddressIPv4::GetSockaddr(const sockaddr** address, int* length)
{
    if (!m_valid)
        return false;
    *address = reinterpret_cast<const sockaddr*>(&m_address);
    *length = sizeof m_address;
    return true;
}

bool VAddressIPv4::Increment()
{
    if (!m_valid || HostOrder() == 0xFFFFFFFFu)
        return false;
    m_address.sin_addr.s_addr = htonl(HostOrder() + 1);
    return true;
}

bool VAddressIPv4::IsLessThan(IInternetAddress* other)
{
    auto* peer = dynamic_cast<VAddressIPv4*>(other);
    // Host order is needed here, because on a little-endian machine the stored value would rank by
    // its last byte first.
    return peer != nullptr && HostOrder() < peer->HostOrder();
}

VAddressIPv6::VAddressIPv6() : m_address {}
{
    m_address.sin6_family = AF_INET6;
}

bool VAddressIPv6::IsInSubnet(IInternetAddress* other, unsigned prefixLength)
{
    auto* peer = dynamic_cast<VAddressIPv6*>(other);
    if (!m_valid || peer == nullptr || !peer->m_valid)
        return false;
    // The mask is built byte by byte. A prefix of 20 gives 20 / 8 = 2 full bytes, then 4 bits as
    // 0xF0 in byte 2, and 0 for the rest; 128 gives sixteen full bytes.
    const unsigned bits = std::min(prefixLength, 128u);
    BYTE a[16], b[16];
    std::memcpy(a, m_address.sin6_addr.s6_addr, 16);
    std::memcpy(b, peer->m_address.sin6_addr.s6_addr, 16);
    for (unsigned i = 0; i < 16; ++i)
    {
        BYTE mask;
        if (i < bits / 8)
            mask = 0xFF;
        else if (i == bits / 8 && bits % 8 != 0)
            mask = static_cast<BYTE>(0xFF << (8 - bits % 8));
        else
            mask = 0;
        a[i] &= mask;
        b[i] &= mask;
    }
    if (PortsDiffer(GetPort(), peer->GetPort()))
        return false;
    return std::memcmp(a, b, 16) == 0;
}

bool VAddressIPv6::Equals(IInternetAddress* other)
{
    auto* peer = dynamic_cast<VAddressIPv6*>(other);
    if (!m_valid || peer == nullptr || !peer->m_valid || PortsDiffer(GetPort(), peer->GetPort()))
        return false;
    // Only the 16 address bytes and the ports count; flow information and scope id play no part.
    return std::memcmp(m_address.sin6_addr.s6_addr, peer->m_address.sin6_addr.s6_addr, 16) == 0;
}

bool VAddressIPv6::IsAny()
{
    static const BYTE zero[16] = {};
    return m_valid && std::memcmp(m_address.sin6_addr.s6_addr, zero, 16) == 0;
}

bool VAddressIPv6::IsLoopback()
{
    static const BYTE loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return m_valid && std::memcmp(m_address.sin6_addr.s6_addr, loopback, 16) == 0;
}

bool VAddressIPv6::SetSockaddr(const sockaddr* address, int length)
{
    m_valid = false;
    if (address == nullptr || address->sa_family != AF_INET6 || length < 0)
        return false;
    // Never more than the stored socket address holds, whatever length the caller gives.
    std::memcpy(&m_address, address, std::min<size_t>(static_cast<size_t>(length), sizeof m_address));
    m_valid = true;
    return true;
}

bool VAddressIPv6::SetFromAddrinfo(const addrinfo* entry)
{
    m_valid = false;
    if (entry == nullptr || entry->ai_family != AF_INET6)
        return false;
    m_socketType = entry->ai_socktype;
    m_protocol = entry->ai_protocol;
    return SetSockaddr(entry->ai_addr, static_cast<int>(entry->ai_addrlen));
}

bool VAddressIPv6::SetFromHostent(const hostent*, int, USHORT)
{
    // A hostent is not accepted for IPv6; FillFromHostEntry uses SetAddressBytes for that family.
    m_valid = false;
    return false;
}

bool VAddressIPv6::SetFromText(const WCHAR* address, USHORT port)
{
    m_valid = false;
    addrinfo hints {};
    // Accepts numeric addresses only, so parsing never turns into a name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_INET6;
    addrinfo* result = nullptr;
    if (getaddrinfo(static_cast<const char*>(VString(address)), nullptr, &hints, &result) == 0)
    {
        SetFromAddrinfo(result);
        freeaddrinfo(result);
    }
    // Has to follow SetFromAddrinfo, which copies a whole socket address over the stored one, port
    // included.
    SetPort(port);
    return m_valid;
}

bool VAddressIPv6::SetFromText(const char* address, USHORT port)
{
    return SetFromText(static_cast<const WCHAR*>(VUnicodeString(address)), port);
}

void VAddressIPv6::SetPort(USHORT port)
{
    m_address.sin6_port = htons(port);
}

bool VAddressIPv6::SetAddressBytes(const void* bytes, int length)
{
    if (length != 16)
        return false;
    std::memcpy(m_address.sin6_addr.s6_addr, bytes, 16);
    m_valid = true;
    return true;
}

void VAddressIPv6::GetText(VUnicodeString* text, bool withPort)
{
    text->Empty();
    if (!m_valid)
        return;
    sockaddr_in6 copy = m_address;
    copy.sin6_flowinfo = 0;
    // With the scope id at 0 the text gets no "%" suffix. The change is made on a copy, so the
    // stored address keeps its scope.
    copy.sin6_scope_id = 0;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // With a port the address is put in brackets, as in [::1]:21, to tell its colons from the one
    // before the port.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&copy), sizeof copy, host, sizeof host,
                    withPort ? service : nullptr, withPort ? sizeof service : 0,
                    withPort ? NI_NUMERICHOST | NI_NUMERICSERV : NI_NUMERICHOST) != 0)
        return;
    *text = Widen(withPort ? "[" + std::string(host) + "]:" + service : std::string(host));
}

bool VAddressIPv6::GetAddressBytes(const void** bytes, int* length)
{
    if (!m_valid)
        return false;
    *bytes = m_address.sin6_addr.s6_addr;
    *length = 16;
    return true;
}

USHORT VAddressIPv6::GetPort()
{
    return ntohs(m_address.sin6_port);
}

bool VAddressIPv6::GetSockaddr(const sockaddr** address, int* length)
{
    if (!m_valid)
        return false;
    *address = reinterpret_cast<const sockaddr*>(&m_address);
    *length = sizeof m_address;
    return true;
}

bool VAddressIPv6::Increment()
{
    BYTE* bytes = m_address.sin6_addr.s6_addr;
    // Adds 1 to the last byte and carries left while a byte wraps to 0: ::ff becomes ::100. If all
    // sixteen wrap, the address is all zero and the result is false.
    for (int i = 15; i >= 0; --i)
        if (++bytes[i] != 0)
            return true;
    return false;
}

bool VAddressIPv6::IsLessThan(IInternetAddress* other)
{
    auto* peer = dynamic_cast<VAddressIPv6*>(other);
    // The bytes are stored highest first, so memcmp gives numeric order without conversion.
    return peer != nullptr &&
           std::memcmp(m_address.sin6_addr.s6_addr, peer->m_address.sin6_addr.s6_addr, 16) < 0;
}
