#pragma once

#include "Core/VUnknown.h"
#include "IO/IInternetAddress.h"

// What both address classes share; the address itself lives in the family's socket address.
class VInternetAddressBase : public VUnknown<IInternetAddress>
{
public:
    bool IsValid() override { return m_valid; }
    bool Parse(const WCHAR* text) override;
    bool Parse(const char* text) override;
    void SetSocketType(int type) override { m_socketType = type; }
    void SetProtocol(int protocol) override { m_protocol = protocol; }
    int GetSocketType() override { return m_socketType; }
    int GetProtocol() override { return m_protocol; }
    void GetTextA(VString* text, bool withPort) override;

protected:
    bool m_valid = true;
    int m_socketType = SOCK_STREAM;
    int m_protocol = IPPROTO_TCP;
};

class VAddressIPv4 : public VInternetAddressBase
{
public:
    VAddressIPv4();

    bool IsInSubnet(IInternetAddress* other, unsigned prefixLength) override;
    bool Equals(IInternetAddress* other) override;
    bool IsAny() override;
    bool IsLoopback() override;
    bool SetSockaddr(const sockaddr* address, int length) override;
    bool SetFromAddrinfo(const addrinfo* entry) override;
    bool SetFromHostent(const hostent* host, int index, USHORT port) override;
    bool SetFromText(const WCHAR* address, USHORT port) override;
    bool SetFromText(const char* address, USHORT port) override;
    void SetPort(USHORT port) override;
    bool SetAddressBytes(const void* bytes, int length) override;
    void GetText(VUnicodeString* text, bool withPort) override;
    bool GetAddressBytes(const void** bytes, int* length) override;
    USHORT GetPort() override;
    bool GetSockaddr(const sockaddr** address, int* length) override;
    int GetFamily() override { return AF_INET; }
    bool Increment() override;
    bool IsLessThan(IInternetAddress* other) override;

private:
    ULONG HostOrder() const { return ntohl(m_address.sin_addr.s_addr); }

    sockaddr_in m_address;
};

class VAddressIPv6 : public VInternetAddressBase
{
public:
    VAddressIPv6();

    bool IsInSubnet(IInternetAddress* other, unsigned prefixLength) override;
    bool Equals(IInternetAddress* other) override;
    bool IsAny() override;
    bool IsLoopback() override;
    bool SetSockaddr(const sockaddr* address, int length) override;
    bool SetFromAddrinfo(const addrinfo* entry) override;
    bool SetFromHostent(const hostent* host, int index, USHORT port) override;
    bool SetFromText(const WCHAR* address, USHORT port) override;
    bool SetFromText(const char* address, USHORT port) override;
    void SetPort(USHORT port) override;
    bool SetAddressBytes(const void* bytes, int length) override;
    void GetText(VUnicodeString* text, bool withPort) override;
    bool GetAddressBytes(const void** bytes, int* length) override;
    USHORT GetPort() override;
    bool GetSockaddr(const sockaddr** address, int* length) override;
    int GetFamily() override { return AF_INET6; }
    bool Increment() override;
    bool IsLessThan(IInternetAddress* other) override;

private:
    sockaddr_in6 m_address;
};
