#include "IO/IInternetAddress.h"
#include "IO/VInternetAddress.h"

#include "Core/VStringToNumber.h"
#include "Core/VTrim.h"

#include <cctype>
#include <cstring>
#include <string>

namespace
{
// The port after a ':' of host:port text: a decimal number of 0 to 65535 followed by nothing but white space.
template <class Char>
bool ReadPort(const Char* text, USHORT* port)
{
    std::uint16_t value = 0;
    size_t used = 0;
    if (!VStringToNumber(text, value, used) || !VIsBlank(text, used))
        return false;
    *port = value;
    return true;
}

WCHAR Unit(WCHAR c)
{
    return c;
}

WCHAR Unit(char c)
{
    return static_cast<unsigned char>(c);
}

template <class Text>
int FindFirst(const Text& text, size_t length, WCHAR c)
{
    for (size_t i = 0; i < length; ++i)
        if (Unit(text[i]) == c)
            return static_cast<int>(i);
    return -1;
}

template <class Text>
int FindLast(const Text& text, size_t length, WCHAR c)
{
    for (size_t i = length; i > 0; --i)
        if (Unit(text[i - 1]) == c)
            return static_cast<int>(i - 1);
    return -1;
}

const WCHAR* Raw(const VUnicodeString& text)
{
    return text;
}

const char* Raw(const VString& text)
{
    return text;
}

// The shared algorithm of both text forms; Text is VUnicodeString or VString.
template <class Text>
bool Split(const Text& text, Text* host, USHORT* port, bool* portPresent)
{
    const size_t length = text.GetLength();
    *port = 0;
    if (portPresent != nullptr)
        *portPresent = false;
    const int firstColon = FindFirst(text, length, u':');
    const int lastColon = FindLast(text, length, u':');
    if (firstColon < 0)
    {
        *host = text;
        return true;
    }
    if (firstColon == lastColon)
    {
        *host = text.Left(static_cast<size_t>(firstColon));
        if (portPresent != nullptr)
            *portPresent = true;
        return ReadPort(Raw(text) + firstColon + 1, port);
    }
    const int open = FindFirst(text, length, u'[');
    const int close = FindLast(text, length, u']');
    if (open < 0 && close < 0)
    {
        *host = text;
        return true;
    }
    if (open < 0 || close < 0 || open > close || open != 0)
        return false;
    *host = text.Mid(static_cast<size_t>(open + 1), static_cast<size_t>(close - open - 1));
    if (lastColon < close)
        return true;
    if (portPresent != nullptr)
        *portPresent = true;
    return ReadPort(Raw(text) + lastColon + 1, port);
}
}

IInternetAddress* CreateInternetAddressForFamily(int family)
{
    if (family == AF_INET)
        return new VAddressIPv4;
    if (family == AF_INET6)
        return new VAddressIPv6;
    return nullptr;
}

IInternetAddress* CreateInternetAddressFromSockaddr(const sockaddr* address, int length)
{
    if (address == nullptr)
        return nullptr;
    IInternetAddress* result = CreateInternetAddressForFamily(address->sa_family);
    if (result != nullptr && !result->SetSockaddr(address, length))
    {
        result->Release();
        result = nullptr;
    }
    return result;
}

IInternetAddress* CreateInternetAddressFromHost(const char* host, USHORT port)
{
    sockaddr_storage storage {};
    int length = sizeof storage;
    if (!ResolveNumericHost(host, port, reinterpret_cast<sockaddr*>(&storage), &length))
        return nullptr;
    return CreateInternetAddressFromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
}

IInternetAddress* CreateInternetAddressFromText(const char* text)
{
    VString host;
    USHORT port = 0;
    if (text == nullptr || !SplitHostAndPort(VString(text), &host, &port))
        return nullptr;
    return CreateInternetAddressFromHost(host, port);
}

IInternetAddress* CreateInternetAddressFromText(const WCHAR* text)
{
    return text != nullptr ? CreateInternetAddressFromText(static_cast<const char*>(VString(text))) : nullptr;
}

bool IsSameInternetAddress(const WCHAR* a, const WCHAR* b)
{
    IInternetAddress* first = CreateInternetAddressFromText(a);
    IInternetAddress* second = CreateInternetAddressFromText(b);
    const bool same = first != nullptr && second != nullptr && first->Equals(second);
    if (first != nullptr)
        first->Release();
    if (second != nullptr)
        second->Release();
    return same;
}

bool ResolveNumericHost(const char* host, USHORT port, sockaddr* out, int* length)
{
    if (host == nullptr)
        return false;
    addrinfo hints {};
    addrinfo* result = nullptr;
    int error;
    if (*host == 0)
    {
        hints.ai_flags = AI_PASSIVE;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        error = getaddrinfo(nullptr, "0", &hints, &result);
    }
    else
    {
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_family = AF_UNSPEC;
        error = getaddrinfo(host, nullptr, &hints, &result);
    }
    if (error != 0)
        return false;
    bool ok = !(*host != 0 && result->ai_family == AF_INET && !IsDottedQuad(host));
    if (ok && out != nullptr && length != nullptr)
    {
        if (static_cast<int>(result->ai_addrlen) > *length)
            ok = false;
        else
        {
            std::memcpy(out, result->ai_addr, result->ai_addrlen);
            *length = static_cast<int>(result->ai_addrlen);
            if (result->ai_family == AF_INET)
                reinterpret_cast<sockaddr_in*>(out)->sin_port = htons(port);
            else if (result->ai_family == AF_INET6)
                reinterpret_cast<sockaddr_in6*>(out)->sin6_port = htons(port);
        }
    }
    freeaddrinfo(result);
    return ok;
}

bool IsDottedQuad(const char* text)
{
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    int dots = 0;
    for (const char* p = text; *p != 0; ++p)
    {
        if (dots == 3 && !std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        if (*p == '.')
        {
            ++dots;
            if (!std::isdigit(static_cast<unsigned char>(p[1])))
                return false;
        }
    }
    return dots == 3;
}

bool SplitHostAndPort(const VUnicodeString& text, VUnicodeString* host, USHORT* port, bool* portPresent)
{
    return Split(text, host, port, portPresent);
}

bool SplitHostAndPort(const VString& text, VString* host, USHORT* port)
{
    return Split(text, host, port, nullptr);
}

VUnicodeString FormatHostAndPort(const WCHAR* host, const WCHAR* portText)
{
    VUnicodeString result;
    const VUnicodeString hostText(host != nullptr ? host : u"");
    if (hostText.IsEmpty())
        result = u"[]";
    else if (hostText.Find(u':') >= 0)
    {
        result = u"[";
        result += hostText;
        result += u']';
    }
    else
        result = hostText;
    if (portText != nullptr && *portText != 0)
    {
        result += u':';
        result += VUnicodeString(portText);
    }
    return result;
}

VUnicodeString FormatHostAndPort(const WCHAR* host, USHORT port)
{
    const VUnicodeString portText(std::to_string(port).c_str());
    return FormatHostAndPort(host, static_cast<const WCHAR*>(portText));
}

VUnicodeString FormatHostAndPort(const char* host, USHORT port)
{
    const VUnicodeString wide(host != nullptr ? host : "");
    return FormatHostAndPort(static_cast<const WCHAR*>(wide), port);
}

int ProtocolToSocketType(int protocol)
{
    return protocol == IPPROTO_TCP ? SOCK_STREAM : protocol == IPPROTO_UDP ? SOCK_DGRAM : 0;
}

unsigned ParseNetmask(IInternetAddress* address, const WCHAR* maskText, bool* ok)
{
    *ok = false;
    if (address == nullptr || maskText == nullptr)
        return 0;
    std::uint32_t number = 0;
    size_t used = 0;
    const bool isNumber = VStringToNumber(maskText, number, used) && VIsBlank(maskText, used);
    if (address->GetFamily() != AF_INET)
    {
        if (!isNumber || number > 128)
            return 0;
        *ok = true;
        return number;
    }
    // A bare number up to 32 is a prefix length ("10.0.0.0/24" is /24), not the short address form 0.0.0.24.
    if (isNumber && number <= 32)
    {
        *ok = true;
        return number;
    }
    const ULONG value = inet_addr(static_cast<const char*>(VString(maskText)));
    if (value == INADDR_NONE)
        return 0;
    const ULONG mask = ntohl(value);
    // The one-bits must be contiguous from the top: the inverted mask is then a run of low one-bits.
    const ULONG inverted = ~mask;
    if ((inverted & (inverted + 1)) != 0)
        return 0;
    *ok = true;
    return mask == 0 ? 0 : 32u - static_cast<unsigned>(__builtin_ctz(mask));
}
