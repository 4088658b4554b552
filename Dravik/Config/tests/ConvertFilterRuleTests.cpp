#include "Config/ConvertFilterRule.h"
#include "ConfigSettingsMessages.h"
#include "ConfigTestText.h"

#include "IO/VReportMessageParams.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ConvertFilterRule, KeywordRulesBecomeStoredRules)
{
    struct Case
    {
        const WCHAR* text;
        bool withPort;
        const char* stored;
    };
    const Case cases[] = {
        {u"access allow, ip 10.1.2.3, comment office", false, "I,allow,10.1.2.3,0,office"},
        {u"ACCESS Deny,NETMASK 10.0.0.0/255.0.0.0", false, "N,deny,10.0.0.0/255.0.0.0,0"},
        {u"ip 10.1.2.3", false, "I,deny,10.1.2.3,0"},
        {u"host gate, ip 10.1.2.3", false, "H,deny,gate,0"},
        {u"domain *.example.com,\taccess\tALLOW ", false, "D,allow,*.example.com,0"},
        {u"ip 10.1.2.3, port 2x2, access allow", false, "I,allow,10.1.2.3,0"},
        {u"ip 10.1.2.3, port 22, port 2222, colour blue", true, "I,deny,10.1.2.3,2222"},
        {u"ip 10.9.9.9, comment   bad host, seen twice", false, "I,deny,10.9.9.9,0,bad host"},
    };
    for (const Case& c : cases)
    {
        VReportMessageParams error(1);
        EXPECT_EQ(Utf8(ConvertFilterRule(c.text, c.withPort, &error)), c.stored) << Utf8(c.text);
        EXPECT_EQ(error.GetMessageId(), 0u) << Utf8(c.text);
    }
}

TEST(ConvertFilterRule, BrokenRulesSayWhy)
{
    struct Case
    {
        const WCHAR* text;
        bool withPort;
        DWORD id;
        std::vector<const char*> inserts;
    };
    const std::vector<Case> cases = {
        {u"access allow,,ip 10.1.2.3", false, MSG_CONFIG_FILTER_MISSING_PARAMETER, {"access allow,,ip 10.1.2.3"}},
        {u"access allow", false, MSG_CONFIG_FILTER_MISSING_ADDRESS, {"access allow"}},
        {u"", false, MSG_CONFIG_FILTER_MISSING_ADDRESS, {""}},
        {u"access maybe, ip 10.1.2.3", false, MSG_CONFIG_FILTER_BAD_ACCESS,
         {"maybe", "access maybe, ip 10.1.2.3"}},
        {u"access allow, ip 10.1.2.3, port 2x2", true, MSG_CONFIG_FILTER_BAD_PORT,
         {"2x2", "access allow, ip 10.1.2.3, port 2x2"}},
    };
    for (const Case& c : cases)
    {
        VReportMessageParams error;
        EXPECT_TRUE(ConvertFilterRule(c.text, c.withPort, &error).IsEmpty()) << Utf8(c.text);
        EXPECT_EQ(error.GetMessageId(), c.id) << Utf8(c.text);
        ASSERT_EQ(error.GetStrings().GetCount(), c.inserts.size()) << Utf8(c.text);
        for (size_t i = 0; i < c.inserts.size(); ++i)
            EXPECT_EQ(Utf8(error.GetStrings()[i]), c.inserts[i]) << Utf8(c.text);
    }

    // The texts come from this module's own message table.
    VReportMessageParams error;
    ConvertFilterRule(u"access maybe, ip 10.1.2.3", false, &error);
    EXPECT_EQ(Utf8(error.GetText()),
              "Invalid access type 'maybe' (must be allow or deny) found in filter: access maybe, ip 10.1.2.3\r\n");
}
