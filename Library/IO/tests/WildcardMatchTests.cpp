/*
 * Pins down how WildcardMatch reads a pattern and how it copes with many stars. A table of
 * patterns, names and expected answers covers the syntax, and a second test uses long names on
 * which naive backtracking would take far too long.
 */
#include "Core/VString.h"
#include "IO/WildcardMatch.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
TEST(WildcardMatch, PatternsAgainstNames)
{
    // Letters match without regard to case. A leading dot must be written out: neither * nor ?
    // takes it. A bracket that is never closed matches nothing here, while a backslash at the very
    // end stands for itself.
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
        {u"*a*b*c", u"xaybzc", true},         {u"*a*b*c", u"xaybzcq", false},    {u"*?*?*", u"ab", true},
        {u"*?*?*", u"a", false},              {u"*[ab]*\\**", u"xbq*z", true},   {u"*[ab]*\\**", u"xbqz", false},
        {u"a*", u"a", true},                  {u"**", u"", true},                {u"*b*b", u"abab", true},
        {u"*[abc", u"xa", false},             {u"*\\", u"ab\\", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(VUnicodeString(c.pattern), VUnicodeString(c.name)), c.matches)
            << "pattern " << static_cast<const char*>(VString(VUnicodeString(c.pattern))) << " name "
            << static_cast<const char*>(VString(VUnicodeString(c.name)));
}

// Each star of a client's pattern once cost a pass over the rest of the name for every place it could end: nine
// stars against a name that almost matches ran for minutes.
TEST(WildcardMatch, ManyStarsAgainstLongNames)
{
    const std::u16string name(4000, u'a');
    std::u16string failing;
    std::u16string matching;
    for (int i = 0; i < 40; ++i)
    {
        failing += u"*a";
        matching += u"*a";
    }
    // The name has no b, so a matcher that tried each split among the 40 stars would run through a
    // vast number of them before it could say no.
    failing += u"*b";
    matching += u"*";
    EXPECT_FALSE(WildcardMatch(VUnicodeString(failing.c_str()), VUnicodeString(name.c_str())));
    EXPECT_TRUE(WildcardMatch(VUnicodeString(matching.c_str()), VUnicodeString(name.c_str())));
    EXPECT_TRUE(WildcardMatch(VUnicodeString(failing.c_str()), VUnicodeString((name + u"b").c_str())));
    // The pattern asks for 40 letters a and one more character for the final ?, 41 in all, so a
    // name of 40 falls short by one.
    const std::u16string short40(40, u'a');
    EXPECT_FALSE(WildcardMatch(VUnicodeString((matching + u"?").c_str()), VUnicodeString(short40.c_str())));
}
}
