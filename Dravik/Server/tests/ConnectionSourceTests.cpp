// A connection's source for sharing the room of connections logging on: IPv6 clients can take any address of
// their /64, so the /64 is one source; an IPv4 client reached through an IPv6 socket is its IPv4 address.

#include "Server/ConnectionSource.h"

#include "IO/IInternetAddress.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
ConnectionSource Of(const char* text)
{
    IInternetAddress* address = CreateInternetAddressFromText(text);
    EXPECT_NE(address, nullptr) << text;
    const ConnectionSource source = SourceOf(address);
    if (address != nullptr)
        address->Release();
    return source;
}

std::string TextOf(const char* address)
{
    const VUnicodeString text = SourceText(Of(address));
    return Utf16ToUtf8(std::u16string_view(text, text.GetLength()));
}

TEST(ConnectionSource, AnIPv4AddressIsOneSourceAndAnIPv6SourceIsItsSlash64)
{
    const struct
    {
        const char* first;
        const char* second;
        bool same;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        // The same source bits in either family, 0x20010DB8 (an IPv4 address, and the first 64 bits of an IPv6
        // one), are different sources: only the family tells them apart.
        {"32.1.13.184", "0:0:2001:db8::1", false},
        {"0.0.0.1", "0:0:0:1::5", false},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(Of(entry.first) == Of(entry.second), entry.same) << entry.first << " and " << entry.second;
}

TEST(ConnectionSource, ItsTextNamesTheAddressOrTheNetwork)
{
    EXPECT_EQ(TextOf("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(TextOf("::ffff:127.0.0.5"), "127.0.0.5");
    EXPECT_EQ(TextOf("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_EQ(SourceText(SourceOf(nullptr)).GetLength(), 0u);
}
}
