/*
 * Pins down how IPv4 and IPv6 addresses are parsed, printed, compared and stepped, mostly through
 * tables or chains of literal addresses with fixed expected results. Text goes in through Parse,
 * SetFromText or the Create functions, and comes back out through TextOf, which the tests compare
 * with the expected spelling. A failed set or parse also has to leave the object invalid, so the
 * result of the call and IsValid are checked together. Addresses made on the heap are reference
 * counted and must be released, while those declared as locals are only lent to the helpers.
 */
#include "IO/IInternetAddress.h"
#include "IO/VInternetAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Copies the text into a std::u16string so that EXPECT_EQ compares characters and not pointers.
// The address is only borrowed: no reference is taken or released here.
std::u16string TextOf(IInternetAddress* address, bool withPort)
{
    VUnicodeString text;
    address->GetText(&text, withPort);
    return std::u16string(static_cast<const WCHAR*>(text));
}

// Releases at scope exit.
struct Address
{
    // Takes over the caller's reference. Null is accepted because the Create functions return it
    // for text they refuse. Do not copy an Address, since both copies would release the same
    // reference.
    IInternetAddress* a;
    explicit Address(IInternetAddress* address) : a(address) {}
    ~Address()
    {
        if (a != nullptr)
            a->Release();
    }
    IInternetAddress* operator->() const { return a; }
};
}

TEST(InternetAddress, NewAddressIsTheWildcardAndAFailedSetLeavesItInvalid)
{
    VAddressIPv4 v4;
    EXPECT_TRUE(v4.IsValid());
    EXPECT_TRUE(v4.IsAny());
    EXPECT_EQ(u"0.0.0.0", TextOf(&v4, false));
    // 300 does not fit an octet. The failed call does not keep the earlier wildcard: the object,
    // valid until now, becomes invalid.
    EXPECT_FALSE(v4.SetFromText("300.1.1.1", 22));
    EXPECT_FALSE(v4.IsValid());
    EXPECT_EQ(u"", TextOf(&v4, true));
    EXPECT_FALSE(v4.SetFromText("255.255.255.255", 22));

    VAddressIPv6 v6;
    EXPECT_TRUE(v6.IsAny());
    EXPECT_EQ(AF_INET6, v6.GetFamily());
    EXPECT_EQ(u"::", TextOf(&v6, false));
}

TEST(InternetAddress, ParseTable)
{
    struct Case
    {
        bool v6;
        const char* text;
        // Expected both as the result of Parse and as IsValid afterwards; host and port are
        // compared only when it is true.
        bool ok;
        const char16_t* host;
        USHORT port;
    };
    // A missing port reads as 0, and 70000 fails because a port ends at 65535. A blank after the
    // port is tolerated, other trailing text is not. Brackets must come as a pair and open the
    // text, though IPv6 without a port may omit them. The zone in fe80::1%1 is accepted but is not
    // part of the printed host.
    const Case cases[] = {
        {false, "192.0.2.1:2222", true, u"192.0.2.1", 2222},
        {false, "192.0.2.1", true, u"192.0.2.1", 0},
        {false, "192.0.2.1:70000", false, u"", 0},
        {false, "192.0.2.1:22 ", true, u"192.0.2.1", 22},
        {false, "192.0.2.1:x", false, u"", 0},
        {true, "[::1]:22", true, u"::1", 22},
        {true, "::1", true, u"::1", 0},
        {true, "[::1]", true, u"::1", 0},
        {true, "[::1", false, u"", 0},
        {true, "::1]", false, u"", 0},
        {true, "x[::1]:2", false, u"", 0},
        {true, "[fe80::1%1]:22", true, u"fe80::1", 22},
    };
    for (const Case& c : cases)
    {
        // The casts give both arms of the conditional one common pointer type. The new object's
        // first reference is given up by the Release at the end of the loop body.
        IInternetAddress* address = c.v6 ? static_cast<IInternetAddress*>(new VAddressIPv6)
                                         : static_cast<IInternetAddress*>(new VAddressIPv4);
        EXPECT_EQ(c.ok, address->Parse(c.text)) << c.text;
        EXPECT_EQ(c.ok, address->IsValid()) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(std::u16string(c.host), TextOf(address, false)) << c.text;
            EXPECT_EQ(c.port, address->GetPort()) << c.text;
        }
        address->Release();
    }
}

TEST(InternetAddress, TextWithPortAndFromHost)
{
    Address v4(CreateInternetAddressFromText("192.0.2.7:22"));
    ASSERT_NE(nullptr, v4.a);
    EXPECT_EQ(u"192.0.2.7:22", TextOf(v4.a, true));
    // The longest IPv4 form the setter accepts, 15 characters of address and 6 of port, so a text
    // buffer that is too short would show here.
    Address widest(CreateInternetAddressFromText("255.255.255.254:65535"));
    ASSERT_NE(nullptr, widest.a);
    EXPECT_EQ(u"255.255.255.254:65535", TextOf(widest.a, true));
    EXPECT_EQ(u"255.255.255.254", TextOf(widest.a, false));
    Address v6(CreateInternetAddressFromText(u"[2001:db8::1]:22"));
    ASSERT_NE(nullptr, v6.a);
    EXPECT_EQ(u"[2001:db8::1]:22", TextOf(v6.a, true));
    const sockaddr* raw;
    int length;
    ASSERT_TRUE(v6->GetSockaddr(&raw, &length));
    // 28 is the size of sockaddr_in6: 2 bytes of family, 2 of port, 4 of flow information, 16 of
    // address and 4 of scope.
    EXPECT_EQ(28, length);
    EXPECT_EQ(AF_INET6, raw->sa_family);

    // Neither the short form 10.1 nor a host name yields an address here; the caller gets null and
    // has to check for it.
    EXPECT_EQ(nullptr, CreateInternetAddressFromHost("10.1", 22));
    EXPECT_EQ(nullptr, CreateInternetAddressFromHost("host.example", 22));
    Address wildcard(CreateInternetAddressFromHost("", 22));
    ASSERT_NE(nullptr, wildcard.a);
    EXPECT_TRUE(wildcard->IsAny());
    EXPECT_EQ(22, wildcard->GetPort());
    EXPECT_TRUE(IsSameInternetAddress(u"10.0.0.1", u"10.0.0.1:22"));
    EXPECT_FALSE(IsSameInternetAddress(u"10.0.0.1", u"nonsense"));
}

TEST(InternetAddress, EqualsSubnetAndOrder)
{
    // Without a port in the text the port is 0, and Equals then accepts whatever port the other
    // side has. Ports 21 and 22 are both set, so they must agree and do not.
    Address a(CreateInternetAddressFromText("10.0.0.1"));
    Address a22(CreateInternetAddressFromText("10.0.0.1:22"));
    Address a21(CreateInternetAddressFromText("10.0.0.1:21"));
    // An IPv4 address mapped into IPv6 is a different family and is unequal to the plain one,
    // whichever side is asked.
    Address mapped(CreateInternetAddressFromText("[::ffff:10.0.0.1]"));
    EXPECT_TRUE(a->Equals(a22.a));
    EXPECT_FALSE(a21->Equals(a22.a));
    EXPECT_FALSE(a->Equals(mapped.a));
    EXPECT_FALSE(mapped->Equals(a.a));

    Address host(CreateInternetAddressFromText("192.168.1.77"));
    Address net(CreateInternetAddressFromText("192.168.1.0"));
    // The first 24 bits of both are 192.168.1, so they match; at 32 bits the last octets 77 and 0
    // differ. A prefix of 40 exceeds the 32 bits of the address and gives false, while 0 compares
    // no bits and gives true.
    EXPECT_TRUE(host->IsInSubnet(net.a, 24));
    EXPECT_FALSE(host->IsInSubnet(net.a, 32));
    EXPECT_FALSE(host->IsInSubnet(net.a, 40));
    EXPECT_TRUE(host->IsInSubnet(net.a, 0));
    Address v6host(CreateInternetAddressFromText("[2001:db8::77]"));
    Address v6net(CreateInternetAddressFromText("[2001:db8::]"));
    // The last byte 0x77 is 0111 0111 in binary. Prefix 121 takes in only its top bit, 0 on both
    // sides; 122 adds the next bit, which is 1 in the host and 0 in the net.
    EXPECT_TRUE(v6host->IsInSubnet(v6net.a, 121));
    EXPECT_FALSE(v6host->IsInSubnet(v6net.a, 122));
    EXPECT_FALSE(v6host->IsInSubnet(v6net.a, 200));

    EXPECT_TRUE(net->IsLessThan(host.a));
    EXPECT_FALSE(host->IsLessThan(host.a));
    Address last(CreateInternetAddressFromText("255.255.255.254"));
    EXPECT_TRUE(last->Increment());
    EXPECT_FALSE(last->Increment());
    EXPECT_TRUE(a->IsLoopback() == false);
    Address loop(CreateInternetAddressFromText("127.5.5.5"));
    EXPECT_TRUE(loop->IsLoopback());
}

TEST(InternetAddress, NetmaskTable)
{
    struct Case
    {
        bool v6;
        const char16_t* mask;
        bool ok;
        unsigned prefix;
    };
    const Case cases[] = {
        {false, u"255.255.255.0", true, 24},
        {false, u"255.255.0.0", true, 16},
        {false, u"0.0.0.0", true, 0},
        {false, u"24", true, 24},
        {false, u"0", true, 0},
        {false, u"32", true, 32},
        {false, u"33", false, 0},
        {false, u"255.255.0.255", false, 0},
        {false, u"255.255.255.255", false, 0},
        {false, u"nonsense", false, 0},
        {true, u"64", true, 64},
        {true, u"128", true, 128},
        {true, u"129", false, 0},
        {true, u"64x", false, 0},
    };
    // These serve only to tell ParseNetmask the family, which sets the upper bound of 32 or 128.
    VAddressIPv4 v4;
    VAddressIPv6 v6;
    for (const Case& c : cases)
    {
        // Starts as the opposite of what is expected, so a call that left ok untouched would fail
        // the test.
        bool ok = !c.ok;
        const unsigned prefix = ParseNetmask(c.v6 ? static_cast<IInternetAddress*>(&v6) : &v4, c.mask, &ok);
        EXPECT_EQ(c.ok, ok) << std::string(VString(c.mask));
        EXPECT_EQ(c.prefix, prefix) << std::string(VString(c.mask));
    }
}

TEST(InternetAddress, HostAndPortTextHelpers)
{
    // A host containing colons is put in brackets, since its last group could otherwise be taken
    // for the port.
    EXPECT_EQ(u"[fe80::1]:22", std::u16string(FormatHostAndPort(u"fe80::1", u"22")));
    EXPECT_EQ(u"h", std::u16string(FormatHostAndPort(u"h", u"")));
    EXPECT_EQ(u"[]:22", std::u16string(FormatHostAndPort(u"", USHORT(22))));
    EXPECT_EQ(u"host:2222", std::u16string(FormatHostAndPort("host", USHORT(2222))));
    EXPECT_EQ(SOCK_STREAM, ProtocolToSocketType(IPPROTO_TCP));
    EXPECT_EQ(SOCK_DGRAM, ProtocolToSocketType(IPPROTO_UDP));
    EXPECT_EQ(0, ProtocolToSocketType(1));
    EXPECT_TRUE(IsDottedQuad("10.1.2.3"));
    EXPECT_FALSE(IsDottedQuad("10.1.2"));
    EXPECT_FALSE(IsDottedQuad("10.1.2.3.4"));

    VUnicodeString host;
    // Both start at values that a text without a port has to overwrite, with 0 and false.
    USHORT port = 1;
    bool present = true;
    EXPECT_TRUE(SplitHostAndPort(VUnicodeString(u"name"), &host, &port, &present));
    EXPECT_FALSE(present);
    EXPECT_EQ(0, port);
    EXPECT_TRUE(SplitHostAndPort(VUnicodeString(u"[::1]:22"), &host, &port, &present));
    EXPECT_TRUE(present);
    EXPECT_EQ(22, port);

    hostent entry {};
    char a[4] = {10, 0, 0, 1};
    char* list[] = {a, nullptr};
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = list;
    VAddressIPv4 fromHost;
    EXPECT_TRUE(fromHost.SetFromHostent(&entry, 0, 22));
    EXPECT_EQ(u"10.0.0.1:22", TextOf(&fromHost, true));
    EXPECT_FALSE(fromHost.SetFromHostent(&entry, 1, 22));
    EXPECT_FALSE(fromHost.IsValid());
}
