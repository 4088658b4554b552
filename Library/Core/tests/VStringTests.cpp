/*
 * Pins down how VString shares its blocks and copies on write, converts from UTF-16, passes on the
 * sensitive mark and keeps its bounds. Equal text alone cannot show whether a copy was made, so
 * the tests compare the blocks themselves through StringCore.
 */
#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "StringCore.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{
using Core = Str::StringCore<char>;

std::string Text(const VString& s)
{
    return std::string(static_cast<const char*>(s), s.GetLength());
}
}

TEST(VString, SharesBlocksAndCopiesOnWrite)
{
    VString a;
    VString b(nullptr, 0, Str::NotSensitive);
    // Empty strings share one block, even when built from a null pointer.
    EXPECT_EQ(Core::Block(a), Core::Block(b));
    VString s("hello");
    // Five letters and the terminator.
    EXPECT_EQ(Core::Block(s)->capacity, 6u);
    VString t(s);
    EXPECT_EQ(Core::Block(s), Core::Block(t));
    // Writing through the index first gives t a block of its own; otherwise s would change with
    // it.
    t[0] = 'j';
    EXPECT_EQ(Text(s), "hello");
    EXPECT_EQ(Text(t), "jello");
    EXPECT_EQ(Text(VString("a\0b", 3)), std::string("a\0b", 3));
}

TEST(VString, ConvertsFromUtf16)
{
    EXPECT_EQ(Text(VString(u"grüß")), "grüß");
    EXPECT_EQ(Text(VString(u"abcdef", 2)), "ab");
    EXPECT_TRUE(VString(static_cast<const WCHAR*>(nullptr)).IsEmpty());
    VUnicodeString secret(u"key", Str::Sensitive);
    // The mark has to survive the conversion, or the secret would go on in an ordinary string.
    VString narrow(secret);
    EXPECT_TRUE(narrow.IsSensitive());
    EXPECT_EQ(Text(narrow), "key");
    VString s("a");
    s += u"é";
    EXPECT_EQ(Text(s), "aé");
}

TEST(VString, SensitivityRules)
{
    VString target("x", Str::Sensitive);
    const VString ordinary("plain");
    target = ordinary;
    EXPECT_TRUE(target.IsSensitive());
    // A sensitive target keeps its mark, so it must copy the text instead of sharing the block of
    // an ordinary string.
    EXPECT_NE(Core::Block(target), Core::Block(ordinary));
    target = "raw";
    EXPECT_TRUE(target.IsSensitive());

    VString appended(ordinary);
    // The mark moves from the appended part to the whole. At this point the block is still shared
    // with ordinary, which must stay unmarked.
    appended += VString("s", Str::Sensitive);
    EXPECT_TRUE(appended.IsSensitive());
    EXPECT_FALSE(ordinary.IsSensitive());
    EXPECT_EQ(Text(appended + VString("!")), "plains!");
}

TEST(VString, OperationsAndBounds)
{
    const VString s("abcdef");
    // A result that covers the whole string reuses its block.
    EXPECT_EQ(Core::Block(s.Left(6)), Core::Block(s));
    EXPECT_EQ(Core::Block(s.Mid(0, 6)), Core::Block(s));
    EXPECT_EQ(Text(s.Left(2)), "ab");
    EXPECT_EQ(Text(s.Mid(4)), "ef");
    EXPECT_EQ(Text(s.Mid(1, 2)), "bc");
    EXPECT_TRUE(s.Mid(6).IsEmpty());
    EXPECT_EQ(s.Find('d'), 3);
    EXPECT_EQ(s.Find('z'), -1);
    EXPECT_EQ(s.Find("cd", 0), 2);
    EXPECT_EQ(s.Find("cd", 3), -1);
    // The start may equal the length, where only the empty text is found. One further, at 7,
    // throws.
    EXPECT_EQ(s.Find("", 6), 6);
    EXPECT_EQ(s.Find("a", 6), -1);
    EXPECT_THROW(s.Find("a", 7), std::out_of_range);
    VString d("abc");
    d.Delete(1);
    EXPECT_EQ(Text(d), "ac");
    // The string is down to two characters, so index 2 is already past the end.
    EXPECT_THROW(d.Delete(2), std::out_of_range);

    EXPECT_LT(VString("abc").CompareNoCase("ABCD"), 0);
    EXPECT_EQ(VString("abc").CompareNoCase("ABC"), 0);
    EXPECT_GT(VString("abd").CompareNoCase("ABC"), 0);
    EXPECT_FALSE(VString("abc") == "ABC");
    EXPECT_TRUE(VString("abc") == VString("abc"));
    EXPECT_TRUE(VString("abc") != "ab");

    VString b("xy");
    char* buffer = b.GetBuffer(5);
    buffer[2] = 'z';
    // The old "xy" stayed in the buffer, and the new length of 3 takes in the added letter.
    b.ReleaseBuffer(3);
    EXPECT_EQ(Text(b), "xyz");

    VString e("data", Str::Sensitive);
    e.Empty();
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_TRUE(e.IsSensitive());
}
