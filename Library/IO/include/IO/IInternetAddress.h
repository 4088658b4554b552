#pragma once
// Network endpoints: an IPv4 or IPv6 address with a port, a socket type and a protocol, and the helpers that make
// them from numeric text. Nothing here looks a name up; an IPv4-mapped IPv6 address stays an IPv6 address.

#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"
#include "Win32/Winsock.h"

struct IInternetAddress : IUnknown
{
    virtual bool IsValid() = 0;
    // Both masked to the prefix (above the address length: the whole address), then compared as Equals does.
    virtual bool IsInSubnet(IInternetAddress* other, unsigned prefixLength) = 0;
    // Same class, both valid, the addresses equal; a port of 0 on either side matches any port.
    virtual bool Equals(IInternetAddress* other) = 0;
    virtual bool IsAny() = 0;
    virtual bool IsLoopback() = 0;
    virtual bool SetSockaddr(const sockaddr* address, int length) = 0;
    virtual bool SetFromAddrinfo(const addrinfo* entry) = 0;
    virtual bool SetFromHostent(const hostent* host, int index, USHORT port) = 0;
    virtual bool SetFromText(const WCHAR* address, USHORT port) = 0;
    virtual bool SetFromText(const char* address, USHORT port) = 0;
    // address[:port] text; a port of 0 when none is given.
    virtual bool Parse(const WCHAR* text) = 0;
    virtual bool Parse(const char* text) = 0;
    virtual void SetPort(USHORT port) = 0;
    virtual void SetSocketType(int type) = 0;
    virtual void SetProtocol(int protocol) = 0;
    // Exactly 4 (IPv4) or 16 (IPv6) bytes; another length changes nothing.
    virtual bool SetAddressBytes(const void* bytes, int length) = 0;
    virtual void GetTextA(VString* text, bool withPort) = 0;
    // Empty for an invalid address; with the port "a.b.c.d:p" or "[v6]:p"; never a scope suffix.
    virtual void GetText(VUnicodeString* text, bool withPort) = 0;
    virtual bool GetAddressBytes(const void** bytes, int* length) = 0;
    virtual USHORT GetPort() = 0;
    virtual bool GetSockaddr(const sockaddr** address, int* length) = 0;
    // AF_INET (2) or AF_INET6 (23).
    virtual int GetFamily() = 0;
    virtual int GetSocketType() = 0;
    virtual int GetProtocol() = 0;
    // The next address; false at the highest one.
    virtual bool Increment() = 0;
    virtual bool IsLessThan(IInternetAddress* other) = 0;

protected:
    ~IInternetAddress() = default;
};

// A new address object of the family (2 or 23), reference count 1; null for another family.
IInternetAddress* CreateInternetAddressForFamily(int family);
IInternetAddress* CreateInternetAddressFromSockaddr(const sockaddr* address, int length);
// A numeric host (an empty host: the wildcard address) and a port; null when the host is no numeric address.
IInternetAddress* CreateInternetAddressFromHost(const char* host, USHORT port);
IInternetAddress* CreateInternetAddressFromText(const char* text);
IInternetAddress* CreateInternetAddressFromText(const WCHAR* text);
bool IsSameInternetAddress(const WCHAR* a, const WCHAR* b);
// A numeric host into a socket address with the port; an IPv4 host must be a full dotted quad.
bool ResolveNumericHost(const char* host, USHORT port, sockaddr* out, int* length);
bool IsDottedQuad(const char* text);
bool SplitHostAndPort(const VUnicodeString& text, VUnicodeString* host, USHORT* port, bool* portPresent);
bool SplitHostAndPort(const VString& text, VString* host, USHORT* port);
VUnicodeString FormatHostAndPort(const WCHAR* host, const WCHAR* portText);
VUnicodeString FormatHostAndPort(const WCHAR* host, USHORT port);
VUnicodeString FormatHostAndPort(const char* host, USHORT port);
int ProtocolToSocketType(int protocol);
// The prefix length of a netmask for the address's family. IPv4: a decimal prefix length of 0 to 32, or a dotted
// mask whose one-bits are contiguous; IPv6: a decimal prefix length of 0 to 128. 0 with ok false otherwise.
unsigned ParseNetmask(IInternetAddress* address, const WCHAR* maskText, bool* ok);
