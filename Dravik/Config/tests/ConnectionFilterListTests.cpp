#include "Config/ConnectionFilterList.h"
#include "ConfigTestText.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace
{
// A question put to a list: the client's address, and its name and aliases when they are known.
struct Host
{
    explicit Host(const char* address, const char* name = "", std::initializer_list<const char*> aliases = {})
    {
        result.addresses.AddTail(CreateInternetAddressFromText(address));
        result.name = name;
        for (const char* alias : aliases)
            result.aliases.AddTail(VString(alias));
    }
    IHostnameResolverSink::Result result;
};

void Build(ConnectionFilterList& list, std::initializer_list<const WCHAR*> rules)
{
    for (const WCHAR* rule : rules)
        ASSERT_TRUE(list.AddEntry(rule)) << Utf8(rule);
}

int Check(const ConnectionFilterList& list, const char* address, USHORT port, int* index, const char* name = "")
{
    Host host(address, name);
    return list.Check(host.result, port, index);
}
} // namespace

TEST(ConnectionFilterList, TheFirstMatchingRuleDecidesAndNoMatchDenies)
{
    ConnectionFilterList denyFirst;
    Build(denyFirst, {u"I,deny,10.1.2.3,0,x", u"N,allow,10.0.0.0/255.0.0.0,0,lan"});
    int index = 9;
    EXPECT_EQ(Check(denyFirst, "10.1.2.3", 0, &index), ConnectionFilterList::Denied);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(Check(denyFirst, "10.1.2.4", 0, &index), ConnectionFilterList::Allowed);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(Check(denyFirst, "192.168.1.1", 0, &index), ConnectionFilterList::Denied);
    EXPECT_EQ(index, -1);

    ConnectionFilterList allowFirst;
    Build(allowFirst, {u"N,allow,10.0.0.0/255.0.0.0,0,lan", u"I,deny,10.1.2.3,0,x"});
    EXPECT_EQ(Check(allowFirst, "10.1.2.3", 0, &index), ConnectionFilterList::Allowed);
    EXPECT_EQ(index, 0);

    ConnectionFilterList empty;
    EXPECT_EQ(Check(empty, "10.1.2.3", 0, &index), ConnectionFilterList::Denied);
    EXPECT_EQ(index, -1);
}

TEST(ConnectionFilterList, EarlierRulesCarryThePortInTheAddressAndAreRewritten)
{
    ConnectionFilterList list;
    Build(list, {u"N,allow,0.0.0.0/0.0.0.0:0,Default Allow All Entry", u"I,Deny,[fe80::1]:22,old, with comma"});
    EXPECT_EQ(Utf8(list.GetAt(0)->GetRuleText()), "N,allow,0.0.0.0/0.0.0.0,0,Default Allow All Entry");
    EXPECT_EQ(Utf8(list.GetAt(1)->GetRuleText()), "I,Deny,fe80::1,22,old, with comma");
    EXPECT_EQ(list.GetAt(1)->GetPort(), 22);
    EXPECT_EQ(Utf8(list.GetAt(1)->GetComment()), "old, with comma");

    int index = 0;
    EXPECT_EQ(Check(list, "203.0.113.9", 0, &index), ConnectionFilterList::Allowed);
    EXPECT_EQ(Check(list, "203.0.113.9", 8080, &index), ConnectionFilterList::Allowed);
    EXPECT_EQ(Check(list, "2001:db8::1", 0, &index), ConnectionFilterList::Denied);
    EXPECT_EQ(index, -1);
}

TEST(ConnectionFilterList, RulesThatDoNotParseAreRefused)
{
    ConnectionFilterList list;
    for (const WCHAR* rule : {u"i,allow,10.1.2.3,0", u"I,allow,1", u"X,allow,1.2.3.4,0", u"I,maybe,10.1.2.3,0",
                              u"I,allow,10.1.2,0", u"I,allow,10.1.2.3,70000", u"I,allow,10.1.2.3,22x",
                              u"I,allow,10.1.2.3", u"D,allow,corp,0,x", u"N,allow,10.0.0.0,0,no mask",
                              u"N,allow,10.0.0.0/,0,x", u"I,allow,[fe80::1,0"})
        EXPECT_FALSE(list.AddEntry(rule)) << Utf8(rule);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_TRUE(list.AddEntry(u"I,allow,10.1.2.3,22  "));
    EXPECT_TRUE(list.AddEntry(u"N,allow,::/0,0,Default IPv6 Allow All Entry"));
}

TEST(ConnectionFilterList, PortsOfAddressRulesAndOfNameRules)
{
    ConnectionFilterList list;
    Build(list, {u"I,allow,10.1.2.3,22,ssh only", u"H,allow,gate,25,mail"});
    int index = 0;
    EXPECT_EQ(Check(list, "10.1.2.3", 22, &index), ConnectionFilterList::Allowed);
    // A question without a port matches an address rule of any port.
    EXPECT_EQ(Check(list, "10.1.2.3", 0, &index), ConnectionFilterList::Allowed);
    EXPECT_EQ(Check(list, "10.1.2.3", 23, &index, "other"), ConnectionFilterList::Denied);
    EXPECT_EQ(Check(list, "10.9.9.9", 25, &index, "GATE"), ConnectionFilterList::Allowed);
    EXPECT_EQ(index, 1);
    // A name rule with a port never matches a question asked without one.
    EXPECT_EQ(Check(list, "10.9.9.9", 0, &index, "gate"), ConnectionFilterList::Denied);
}

TEST(ConnectionFilterList, NameAndDomainRules)
{
    ConnectionFilterList list;
    Build(list, {u"H,deny,gate.example.com,0,x", u"D,allow,*.example.com,0,corp", u"D,deny,*,0,every named host"});
    int index = 0;
    EXPECT_EQ(Check(list, "10.0.0.1", 0, &index, "gate.example.com"), ConnectionFilterList::Denied);
    EXPECT_EQ(Check(list, "10.0.0.1", 0, &index, "gate.example.com.evil"), ConnectionFilterList::Denied);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(Check(list, "10.0.0.1", 0, &index, "WWW.Example.COM"), ConnectionFilterList::Allowed);
    EXPECT_EQ(index, 1);
    // The first rule needs a name: the caller has to look it up, whatever later rules say.
    EXPECT_EQ(Check(list, "10.0.0.1", 0, &index), ConnectionFilterList::HostnameNeeded);
    EXPECT_EQ(index, -1);

    // An alias that matches decides before the missing name is noticed.
    Host aliased("10.0.0.1", "", {"gate.example.com"});
    EXPECT_EQ(list.Check(aliased.result, 0, &index), ConnectionFilterList::Denied);
    EXPECT_EQ(index, 0);
}

TEST(ConnectionFilterList, OnlyASingleAddressAllowIsExplicit)
{
    ConnectionFilterList list;
    Build(list, {u"H,deny,gate,0,x", u"I,allow,10.1.2.3,0,admin", u"N,allow,10.0.0.0/255.0.0.0,0,lan",
                 u"I,deny,192.168.0.1,0,x"});
    Host admin("10.1.2.3");
    Host lan("10.1.2.4");
    Host denied("192.168.0.1");
    Host nobody("172.16.0.1");
    EXPECT_TRUE(list.IsExplicitlyAllowed(admin.result, 0));
    EXPECT_FALSE(list.IsExplicitlyAllowed(lan.result, 0));
    EXPECT_FALSE(list.IsExplicitlyAllowed(denied.result, 0));
    EXPECT_FALSE(list.IsExplicitlyAllowed(nobody.result, 0));
}
