#include "Core/VString.h"
#include "IO/WildcardMatch.h"

#include <gtest/gtest.h>

namespace
{
TEST(WildcardMatch, PatternsAgainstNames)
{
    const struct
    {
        const char16_t* pattern;
        const char16_t* name;
        bool matches;
    } cases[] = {
        {u"ZEL_*", u"zel_colour", true},      {u"ZEL_*", u"ZEL_", true},         {u"ZEL_*", u"ZELX", false},
        {u"LC_*", u"LANG", false},            {u"*", u"anything", true},         {u"a**b", u"aXYb", true},
        {u"a*b*c", u"aXbYbZc", true},         {u"a*b", u"aXbY", false},          {u"?", u"", false},
        {u"a?c", u"abc", true},               {u"a?c", u"ac", false},            {u"[a-c]x", u"Bx", true},
        {u"[a-c]x", u"dx", false},            {u"[!a-c]x", u"dx", true},         {u"[^ab]", u"a", false},
        {u"[xyz]", u"y", true},               {u"[abc", u"a", false},            {u"\\*", u"*", true},
        {u"\\*", u"a", false},                {u"a\\?", u"a?", true},            {u"*", u".hidden", false},
        {u".*", u".hidden", true},            {u"?hidden", u".hidden", false},   {u"", u"", true},
        {u"", u"a", false},                   {u"TERM", u"term", true},          {u"x\\", u"x\\", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(VUnicodeString(c.pattern), VUnicodeString(c.name)), c.matches)
            << "pattern " << static_cast<const char*>(VString(VUnicodeString(c.pattern))) << " name "
            << static_cast<const char*>(VString(VUnicodeString(c.name)));
}
}
