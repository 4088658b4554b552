#include "Config/FormatFilterRule.h"
#include "ConfigTestText.h"

#include <gtest/gtest.h>

TEST(FormatFilterRule, JoinsTheFieldsAndAddsAnyComment)
{
    VUnicodeString rule;
    FormatFilterRule(rule, u"I", u"allow", u"10.1.2.3", u"0", u"office");
    EXPECT_EQ(Utf8(rule), "I,allow,10.1.2.3,0,office");
    FormatFilterRule(rule, u"N", u"deny", u"10.0.0.0/255.0.0.0", u"0", u"");
    EXPECT_EQ(Utf8(rule), "N,deny,10.0.0.0/255.0.0.0,0");
    FormatFilterRule(rule, u"I", u"deny", u"10.9.9.9", u"22", u"bad host, seen twice");
    EXPECT_EQ(Utf8(rule), "I,deny,10.9.9.9,22,bad host, seen twice");
}
