/*
 * Checks the conversions between UTF-8, UTF-16 and the locale's encoding, the parsing of decimal
 * numbers and the hash of strings. The UTF-8 coders only count when given a null output, and
 * report through their last argument how much input they consumed. On malformed input VDecodeUTF8
 * throws, while VConvertFromUTF8 returns the valid prefix; VConvertToUTF8 gives an empty string
 * for text it cannot encode.
 */
#include "Core/Exceptions.h"
#include "Core/HashKey.h"
#include "Core/VStringToNumber.h"
#include "Core/VTextConversion.h"

#include "Win32/Errors.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// Decodes in two passes, the first to count the units and the second to write them. The consumed
// bytes can be fewer than those given if the last sequence is incomplete.
std::u16string Decode(const std::string& bytes, size_t& used)
{
    size_t count = 0;
    VDecodeUTF8(nullptr, 0, &count, bytes.data(), bytes.size(), &used);
    // One unit more than counted: a full output would stop before an incomplete tail could be seen.
    std::u16string out(count + 1, u'\0');
    VDecodeUTF8(out.data(), out.size(), &count, bytes.data(), bytes.size(), &used);
    out.resize(count);
    return out;
}
}

TEST(VDecodeUTF8, DecodesWellFormedSequences)
{
    struct Case
    {
        std::string bytes;
        std::u16string units;
        size_t used;
    };
    // A sequence cut off at the end is no error: "ab\xE2\x82" gives two units and reports 2 of 4
    // bytes used, so the rest can be decoded once more bytes arrive. A four-byte sequence becomes
    // a surrogate pair, that is two units.
    const Case cases[] = {
        {"\xC3\xA9", u"\u00E9", 2},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00", 4},
        {"\xC3", u"", 0},
        {"ab\xE2\x82", u"ab", 2},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3), 3},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\xFFFF\xDBFF\xDFFF", 7},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(&c - cases);
        // No case uses 99 bytes, so a count that was never written would be noticed.
        size_t used = 99;
        EXPECT_EQ(Decode(c.bytes, used), c.units);
        EXPECT_EQ(used, c.used);
    }
}

TEST(VDecodeUTF8, RejectsMalformedAndNonShortestForms)
{
    const std::string cases[] = {
        "\xF8\x88\x80\x80\x80", // lead of a five-byte form
        "\xC3\x28",             // continuation byte missing
        "\xC0\x80",             // overlong NUL
        "\xC0\xAF",             // overlong "/"
        "\xE0\x80\xAE",         // overlong "."
        "\xF0\x80\x80\xAF",     // overlong "/" in four bytes
        "\xED\xA0\x80",         // encoded high surrogate
        "\xED\xBF\xBF",         // encoded low surrogate
        "\xF4\x90\x80\x80",     // above U+10FFFF
        "a\x80",                // continuation byte without a lead
    };
    for (const std::string& bytes : cases)
    {
        SCOPED_TRACE(bytes);
        size_t count = 0;
        size_t used = 0;
        // With a null output nothing is written, so malformed input must be found while counting.
        EXPECT_THROW(VDecodeUTF8(nullptr, 0, &count, bytes.data(), bytes.size(), &used), IllegalSequence);
    }
}

TEST(VDecodeUTF8, AFullOutputIsAnOverflow)
{
    WCHAR out[2];
    size_t count = 0;
    try
    {
        VDecodeUTF8(out, 1, &count, "abc", 3, nullptr);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::overflow_error& e)
    {
        EXPECT_STREQ(e.what(), "VDecodeUTF8");
    }
    // The character needs two units and there is room for one. It must overflow and not leave half
    // a pair.
    EXPECT_THROW(VDecodeUTF8(out, 1, &count, "\xF0\x9F\x98\x80", 4, nullptr), std::overflow_error);
}

TEST(VConvertFromUTF8, GivesTheValidPrefix)
{
    size_t used = 0;
    EXPECT_TRUE(VConvertFromUTF8("gr\xC3\xBC\xC3\x9F", 6, &used) == u"grüß");
    EXPECT_EQ(used, 6u);
    // The literal is split because c and d are hex digits and would otherwise be read as part of
    // \xAF. Decoding ends at the bad bytes, so the valid "cd" after them is not returned.
    EXPECT_TRUE(VConvertFromUTF8("ab\xC0\xAF" "cd", 6, &used) == u"ab");
    EXPECT_EQ(used, 2u);
    EXPECT_TRUE(VConvertFromUTF8("ab\xE2\x82", 4, &used) == u"ab");
    EXPECT_EQ(used, 2u);
    EXPECT_TRUE(VConvertFromUTF8("\xC0\x80", 2).IsEmpty());
    const VUnicodeString withZero = VConvertFromUTF8("a\0b", 3);
    // A zero is a character like the others and does not end the text.
    EXPECT_EQ(withZero.GetLength(), 3u);
}

TEST(VEncodeUTF8, EncodesUnitsAndStopsBeforeACharacterThatDoesNotFit)
{
    char out[8];
    size_t used = 0;
    const WCHAR lowAlone[] = {0xDC00};
    // A low surrogate by itself is encoded as three bytes, although VDecodeUTF8 refuses encoded
    // surrogates.
    EXPECT_EQ(VEncodeUTF8(out, sizeof out, lowAlone, 1, &used), 3u);
    EXPECT_EQ(std::string(out, 3), "\xED\xB0\x80");

    const WCHAR highAlone[] = {0xD83D};
    // A high surrogate needs a low one right after it. The end of the input and a plain letter
    // both throw, the latter even when only counting.
    EXPECT_THROW(VEncodeUTF8(out, sizeof out, highAlone, 1, &used), IllegalSequence);
    const WCHAR highThenLetter[] = {0xD83D, u'a'};
    EXPECT_THROW(VEncodeUTF8(nullptr, 0, highThenLetter, 2, &used), IllegalSequence);

    // The letter takes one of the two bytes and the next character needs two, so encoding stops
    // there. Unlike in VDecodeUTF8, a full output is no exception.
    EXPECT_EQ(VEncodeUTF8(out, 2, u"a\u00E9", 2, &used), 1u);
    EXPECT_EQ(used, 1u);
    // A run of plain letters stops where the room ends, also after a longer character.
    EXPECT_EQ(VEncodeUTF8(out, 3, u"abcd\u00E9", 5, &used), 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(VEncodeUTF8(out, 4, u"\u00E9abc", 4, &used), 4u);
    EXPECT_EQ(std::string(out, 4), "\xC3\xA9" "ab");
    // Counts units and not bytes: one unit filled two bytes, and two letters filled the rest.
    EXPECT_EQ(used, 3u);
    // Counting gives 2 + 2 + 2 = 6 bytes for 5 units.
    EXPECT_EQ(VEncodeUTF8(nullptr, 0, u"ab\u00E9cd", 5, &used), 6u);
    EXPECT_EQ(used, 5u);

    const WCHAR pair[] = {0xD83D, 0xDE00, u'z'};
    // The pair takes four bytes and the letter one, from three units.
    EXPECT_EQ(VEncodeUTF8(nullptr, 0, pair, 3, &used), 5u);
    EXPECT_EQ(VEncodeUTF8(out, sizeof out, pair, 3, &used), 5u);
    EXPECT_EQ(std::string(out, 5), "\xF0\x9F\x98\x80z");
    EXPECT_EQ(used, 3u);
}

TEST(VConvertToUTF8, EncodesOrGivesTheEmptyString)
{
    // The 6 counts UTF-16 units; the result has 1 + 1 + 2 + 2 + 1 + 3 = 10 bytes.
    const VString text = VConvertToUTF8(u"grüß €", 6);
    EXPECT_TRUE(text == "grüß €");
    const WCHAR broken[] = {u'a', 0xD800, u'b'};
    // One unpaired surrogate empties the whole result; the valid "a" before it is not kept.
    EXPECT_TRUE(VConvertToUTF8(broken, 3).IsEmpty());
    EXPECT_TRUE(VConvertToUTF8(u"", 0).IsEmpty());
}

TEST(VConvertToLocale, ATooSmallOutputIsAnOverflow)
{
    char out[4];
    EXPECT_EQ(VConvertToLocale(out, 4, u"abc", 3), 3);
    try
    {
        VConvertToLocale(out, 2, u"abc", 3);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::overflow_error& e)
    {
        EXPECT_STREQ(e.what(), "VConvertToLocale");
    }
    // The 0 plays a failed conversion. Only a buffer that is too small throws; after another
    // error, such as a missing translation, the 0 is handed back to the caller.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    EXPECT_THROW(VCheckLocaleConversion(0), std::overflow_error);
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(VCheckLocaleConversion(0), 0);
}

TEST(VStringToNumber, ParsesDecimalNumbers)
{
    struct Case
    {
        const char16_t* text;
        bool ok;
        std::uint16_t value;
        size_t used;
    };
    // A failed parse must leave both outputs alone, so those rows repeat the starting values 7 and
    // 9. Parsing stops at the first character that is no digit: "5-3" gives 5 with one character
    // used. A leading blank counts as used, so " 42x" uses 3. For an unsigned type even "-0" is
    // refused.
    const Case cases[] = {
        {u"65535", true, 65535, 5}, {u"65536", false, 7, 9},  {u" 42x", true, 42, 3},
        {u"", false, 7, 9},         {u"-1", false, 7, 9},     {u"-0", false, 7, 9},
        {u"5-3", true, 5, 1},       {u"+12", true, 12, 3},    {u"x1", false, 7, 9},
        {u"99999999999999999999999", false, 7, 9},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(&c - cases);
        std::uint16_t value = 7;
        size_t used = 9;
        EXPECT_EQ(VStringToNumber(reinterpret_cast<const WCHAR*>(c.text), value, used), c.ok);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(used, c.used);

        // The table holds only ASCII, so each unit can be narrowed to a char without loss.
        const std::string narrow(c.text, c.text + std::char_traits<char16_t>::length(c.text));
        value = 7;
        used = 9;
        EXPECT_EQ(VStringToNumber(narrow.c_str(), value, used), c.ok);
        EXPECT_EQ(value, c.value);
    }
    std::uint16_t value = 7;
    size_t used = 9;
    EXPECT_FALSE(VStringToNumber(static_cast<const WCHAR*>(nullptr), value, used));
}

TEST(VStringToNumber, RangesOfTheWiderTypes)
{
    size_t used = 0;
    std::uint32_t u32 = 0;
    // Each type is tried at its largest value and at one more, which must fail and not wrap round.
    EXPECT_TRUE(VStringToNumber(u"4294967295", u32, used));
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_FALSE(VStringToNumber(u"4294967296", u32, used));
    EXPECT_FALSE(VStringToNumber(u"-4", u32, used));

    std::uint64_t u64 = 0;
    EXPECT_TRUE(VStringToNumber(u"18446744073709551615", u64, used));
    EXPECT_EQ(u64, 18446744073709551615ull);
    EXPECT_FALSE(VStringToNumber(u"18446744073709551616", u64, used));

    std::int32_t i32 = 0;
    EXPECT_TRUE(VStringToNumber(u" -2147483648", i32, used));
    // Written as a subtraction because 2147483648 does not fit an int before the minus is applied.
    EXPECT_EQ(i32, -2147483647 - 1);
    // One blank, the sign and ten digits.
    EXPECT_EQ(used, 12u);
    EXPECT_TRUE(VStringToNumber(u"2147483647", i32, used));
    EXPECT_FALSE(VStringToNumber(u"2147483648", i32, used));
    EXPECT_FALSE(VStringToNumber(u"-2147483649", i32, used));
    EXPECT_FALSE(VStringToNumber(u"-", i32, used));
}

TEST(HashKey, SumsTheCharacters)
{
    // The narrow character is added as a signed value, so \xFF counts as -1 and wraps to the
    // largest 32-bit number.
    EXPECT_EQ(HashKey(VString("\xFF")), 0xFFFFFFFFu);
    EXPECT_EQ(HashKey(VString("ab")), 195u);
    EXPECT_EQ(HashKey(VUnicodeString(u"ab")), 195u);
    // Wide units are added unsigned: 0xFFFF + 2 = 0x10001.
    EXPECT_EQ(HashKey(VUnicodeString(u"\xFFFF\x0002")), 0x10001u);
    EXPECT_EQ(HashKey(VString()), 0u);
}
