#include "Core/VTokenize.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace
{
VStringArray Strings(std::initializer_list<const char16_t*> items)
{
    VStringArray array(0);
    for (const char16_t* item : items)
        array.Add(item);
    return array;
}

std::vector<std::u16string> Tokens(const VStringArray& array)
{
    std::vector<std::u16string> out;
    for (size_t i = 0; i < array.GetCount(); ++i)
        out.emplace_back(static_cast<const WCHAR*>(array[i]), array[i].GetLength());
    return out;
}

using List = std::vector<std::u16string>;
}

TEST(VTokenizeString, SplitsAtSeparatorsOutsideQuotes)
{
    struct Case
    {
        const char16_t* text;
        std::initializer_list<const char16_t*> separators;
        bool skipEmpty;
        bool stripQuotes;
        bool closed;
        List tokens;
    };
    const Case cases[] = {
        {u"a,,b", {u","}, false, true, true, {u"a", u"", u"b"}},
        {u"a,,b", {u","}, true, true, true, {u"a", u"b"}},
        {u"a \"b c\" d", {u" "}, false, true, true, {u"a", u"b c", u"d"}},
        {u"a \"b c\" d", {u" "}, false, false, true, {u"a", u"\"b c\"", u"d"}},
        {u"a \"b c d", {u" "}, false, true, false, {u"a", u"b c d"}},
        {u"a,\"\",b", {u","}, true, true, true, {u"a", u"", u"b"}},
        {u"a::b::", {u"::"}, false, true, true, {u"a", u"b", u""}},
        {u"a::b::", {u"::"}, true, true, true, {u"a", u"b"}},
        {u"a;b,c", {u",", u";"}, false, true, true, {u"a", u"b", u"c"}},
        {u"x(a,b),c", {u","}, false, true, true, {u"x(a", u"b)", u"c"}},
        {u"ab", {u"abc"}, false, true, true, {u"ab"}},
        {u"", {u","}, false, true, true, {}},
        {u",", {u","}, false, true, true, {u"", u""}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(&c - cases);
        VStringArray tokens;
        tokens.Add(u"left over");
        EXPECT_EQ(VTokenizeString(c.text, tokens, Strings(c.separators), Strings({u"\"\""}), c.skipEmpty,
                                  c.stripQuotes),
                  c.closed);
        EXPECT_EQ(Tokens(tokens), c.tokens);
    }
}

TEST(VTokenizeString, QuotePairsWithDifferentCharacters)
{
    VStringArray tokens;
    EXPECT_TRUE(VTokenizeString(u"(a b) [c d] e", tokens, Strings({u" "}), Strings({u"()", u"[]"}), false, true));
    EXPECT_EQ(Tokens(tokens), (List{u"a b", u"c d", u"e"}));
    EXPECT_TRUE(VTokenizeString(u"a'b c'd e", tokens, Strings({u" "}), Strings({u"''"}), false, true));
    EXPECT_EQ(Tokens(tokens), (List{u"ab cd", u"e"}));
}

TEST(VTokenizeString, TokensCarryTheTextsSensitivity)
{
    VStringArray tokens;
    VTokenizeString(VUnicodeString(u"user:secret", Str::Sensitive), tokens, Strings({u":"}), Strings({}), false, true);
    ASSERT_EQ(tokens.GetCount(), 2u);
    EXPECT_TRUE(tokens[0].IsSensitive());
    EXPECT_TRUE(tokens[1].IsSensitive());
    VSplitString(u"a:b", tokens, u':');
    EXPECT_FALSE(tokens[0].IsSensitive());
}

TEST(VSplitString, KeepsEmptyTokensAndIgnoresQuotes)
{
    VStringArray tokens;
    EXPECT_TRUE(VSplitString(u"\"a,b\",,c", tokens, u','));
    EXPECT_EQ(Tokens(tokens), (List{u"\"a", u"b\"", u"", u"c"}));
}

TEST(VTokenizeAnsiString, AlwaysStripsQuotes)
{
    VArray<VString> separators;
    separators.Add(" ");
    VArray<VString> pairs;
    pairs.Add("\"\"");
    VArray<VString> tokens;
    EXPECT_TRUE(VTokenizeAnsiString("a \"b c\"  d", tokens, separators, pairs, true));
    ASSERT_EQ(tokens.GetCount(), 3u);
    EXPECT_TRUE(tokens[0] == "a");
    EXPECT_TRUE(tokens[1] == "b c");
    EXPECT_TRUE(tokens[2] == "d");
    EXPECT_FALSE(VTokenizeAnsiString("\"open", tokens, separators, pairs, true));

    EXPECT_TRUE(VSplitAnsiString("1.2..3", tokens, '.'));
    ASSERT_EQ(tokens.GetCount(), 4u);
    EXPECT_TRUE(tokens[2].IsEmpty());
}

TEST(VQuoteString, QuotesOnlyWhenNeeded)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* pair;
        const char16_t* specials;
        const char16_t* result;
    };
    const Case cases[] = {
        {u"a b", u"\"\"", u" ", u"\"a b\""}, {u"ab", u"\"\"", u" ", u"ab"},  {u"", u"\"\"", u" ", u""},
        {u"ab", u"\"\"", u"", u"\"ab\""},    {u"", u"\"\"", u"", u"\"\""},   {u"a b", u"", u" ", u"a b"},
        {u"a b", u"<", u" ", u"<a b"},       {u"a b", u"()", u",; ", u"(a b)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(&c - cases);
        EXPECT_TRUE(VQuoteString(c.text, c.pair, c.specials) == c.result);
    }
    EXPECT_TRUE(VQuoteAnsiString("a b", "''", " ") == "'a b'");
}

TEST(VJoinStrings, QuotesAndEmptyElementModes)
{
    struct Case
    {
        std::initializer_list<const char16_t*> elements;
        const char16_t* pair;
        int mode;
        const char16_t* result;
    };
    const Case cases[] = {
        {{u"a b", u"c"}, u"\"\"", VJoinSkipEmpty, u"\"a b\" c"},
        {{u"", u"b"}, u"\"\"", VJoinKeepEmpty, u"b"},
        {{u"", u"b"}, u"\"\"", VJoinQuoteEmpty, u"\"\" b"},
        {{u"", u"b"}, u"\"\"", VJoinSkipEmpty, u"b"},
        {{u"a", u"", u"b"}, u"\"\"", VJoinKeepEmpty, u"a  b"},
        {{u"a b", u""}, u"'", VJoinQuoteEmpty, u"'a b' ''"},
        {{u"a b"}, u"", VJoinSkipEmpty, u"a b"},
        {{}, u"\"\"", VJoinSkipEmpty, u""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(&c - cases);
        EXPECT_TRUE(VJoinStrings(Strings(c.elements), u" ", c.pair, u" ", c.mode) == c.result);
    }

    VArray<VString> narrow;
    narrow.Add("x y");
    narrow.Add("");
    narrow.Add("z");
    EXPECT_TRUE(VJoinAnsiStrings(narrow, ",", "\"\"", " ") == "\"x y\",z");
}

TEST(VJoinStrings, ASensitiveElementMakesTheResultSensitive)
{
    VStringArray elements;
    elements.Add(u"user");
    elements.Add(VUnicodeString(u"secret", Str::Sensitive));
    const VUnicodeString joined = VJoinStrings(elements, u":", u"", u"", VJoinSkipEmpty);
    EXPECT_TRUE(joined == u"user:secret");
    EXPECT_TRUE(joined.IsSensitive());
}
