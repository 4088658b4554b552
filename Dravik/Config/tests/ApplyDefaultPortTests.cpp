#include "Config/ApplyDefaultPort.h"
#include "ConfigTestText.h"

#include <gtest/gtest.h>

TEST(ApplyDefaultPort, OnlyNumericAddressesWithoutAPortChange)
{
    struct Case
    {
        const WCHAR* text;
        bool changed;
        const char* after;
    };
    const Case cases[] = {
        {u"0.0.0.0", true, "0.0.0.0:990"},
        {u"::", true, "[::]:990"},
        {u"10.1.2.3:2222", false, "10.1.2.3:2222"},
        {u"[fe80::1]:22", false, "[fe80::1]:22"},
        {u"gateway.example", false, "gateway.example"},
    };
    for (const Case& c : cases)
    {
        VUnicodeString address(c.text);
        EXPECT_EQ(ApplyDefaultPort(address, 990), c.changed) << Utf8(c.text);
        EXPECT_EQ(Utf8(address), c.after) << Utf8(c.text);
    }

    VStringArray list;
    list.Add(VUnicodeString(u"0.0.0.0"));
    list.Add(VUnicodeString(u"::1:22"));
    list.Add(VUnicodeString(u"127.0.0.1:8022"));
    ApplyDefaultPortToList(list, 22);
    EXPECT_EQ(Utf8(list[0]), "0.0.0.0:22");
    EXPECT_EQ(Utf8(list[2]), "127.0.0.1:8022");
}
