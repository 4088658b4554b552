#include "Core/VTrim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(VTrim, TrimsRawBuffersInPlace)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* right;
        const char16_t* left;
    };
    const Case cases[] = {
        {u"  a b \t\r\n", u"  a b", u"a b \t\r\n"},
        {u" \t ", u"", u""},
        {u"", u"", u""},
        {u"ab", u"ab", u"ab"},
        {u"\u3000x\u00A0", u"\u3000x\u00A0", u"x\u00A0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(&c - cases);
        std::u16string right(c.text);
        EXPECT_EQ(VTrimRight(right.data()), std::char_traits<char16_t>::length(c.right));
        EXPECT_EQ(std::u16string(right.c_str()), c.right);
        std::u16string left(c.text);
        EXPECT_EQ(VTrimLeft(left.data()), std::char_traits<char16_t>::length(c.left));
        EXPECT_EQ(std::u16string(left.c_str()), c.left);
    }

    char narrow[] = "\t x y \n";
    EXPECT_EQ(VTrimRight(narrow), 5u);
    EXPECT_EQ(VTrimLeft(narrow), 3u);
    EXPECT_STREQ(narrow, "x y");
}

TEST(VTrim, IsBlankFromAnIndex)
{
    EXPECT_TRUE(VIsBlank(u"ab  ", 2));
    EXPECT_FALSE(VIsBlank(u"ab  ", 1));
    EXPECT_TRUE(VIsBlank(u"ab", 2));
    EXPECT_TRUE(VIsBlank(u"ab", 10));
    EXPECT_TRUE(VIsBlank("x \t", 1));
    EXPECT_FALSE(VIsBlank("x \ty", 1));
}
