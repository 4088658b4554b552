// who's own rules: its command line and kill targets, and the session query's parsers.
#include "WhoCommandLine.h"
#include "WmiSessionQuery.h"

#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Joins the two halves of the FILETIME into one number that can be compared. After a failed parse
// the number means nothing, so callers look at parsed.
ULONG64 AsUtc(const char* text, bool& parsed)
{
    FILETIME time {};
    parsed = ParseCimDateTime(Utf8ToUtf16(text).c_str(), time);
    return (static_cast<ULONG64>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Builds the expected value through the system's own calendar conversion, independently of the
// parser under test. The day of the week stays zero because SystemTimeToFileTime ignores it.
ULONG64 Utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD milliseconds)
{
    SYSTEMTIME calendar {};
    calendar.wYear = year;
    calendar.wMonth = month;
    calendar.wDay = day;
    calendar.wHour = hour;
    calendar.wMinute = minute;
    calendar.wSecond = second;
    calendar.wMilliseconds = milliseconds;
    FILETIME time {};
    SystemTimeToFileTime(&calendar, &time);
    return (static_cast<ULONG64>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
}

TEST(SessionQuery, ConnectTimesParseToUtc)
{
    // One instant serves all three good texts: 14:07 at +000, 15:07 at +060 and 13:07 at -060.
    const ULONG64 expected = Utc(2015, 3, 5, 14, 7, 1, 123);
    bool parsed = false;
    EXPECT_EQ(AsUtc("20150305140701.123000+000", parsed), expected);
    EXPECT_TRUE(parsed);
    // The offset is minutes east of UTC.
    EXPECT_EQ(AsUtc("20150305150701.123000+060", parsed), expected);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(AsUtc("20150305130701.123000-060", parsed), expected);
    EXPECT_TRUE(parsed);
    // The bad texts are an offset of two digits, one of four, a letter O in the year, a thirteenth
    // month, a wrong sign character and an empty text.
    for (const char* bad : {"20150305140701.123000+00", "20150305140701.123000+0000", "2O150305140701.123000+000",
                            "20151305140701.123000+000", "20150305140701.123000*000", ""})
    {
        AsUtc(bad, parsed);
        EXPECT_FALSE(parsed) << bad;
    }
}

TEST(SessionQuery, ByteCountsAreUnsignedDecimalsThatFit)
{
    struct Case
    {
        const char16_t* text;
        bool valid;
        ULONG64 value;
    };
    // The largest 64-bit value passes and the next one up must fail rather than wrap to 0. A
    // trailing space is accepted, a trailing letter is not.
    const Case cases[] = {
        {u"0", true, 0},
        {u"1536", true, 1536},
        {u"18446744073709551615", true, 18446744073709551615ull},
        {u"18446744073709551616", false, 0},
        {u"123456789012345678901", false, 0},
        {u"-5", false, 0},
        {u"12 ", true, 12},
        {u"12x", false, 0},
        {u"", false, 0},
    };
    for (const Case& c : cases)
    {
        ULONG64 value = 0;
        EXPECT_EQ(ParseByteCount(c.text, value), c.valid) << Utf16ToUtf8(c.text);
        // A refused text makes no promise about value, so it is compared for the valid rows only.
        if (c.valid)
        {
            EXPECT_EQ(value, c.value) << Utf16ToUtf8(c.text);
        }
    }
}

TEST(Who, KillTargets)
{
    struct Case
    {
        const char16_t* text;
        bool valid;
        ULONG id;
        const char16_t* type;
    };
    // The type is expected back in the case it was typed in, since Kill does the upper-casing.
    // 4294967295 is the largest id that fits; one more is refused, as are a missing number and a
    // second colon.
    const Case cases[] = {
        {u"7", true, 7, u""},          {u":7", true, 7, u""},           {u"SSH2:7", true, 7, u"SSH2"},
        {u"ssh2:7", true, 7, u"ssh2"}, {u"ftps:7", true, 7, u"ftps"},   {u"sftp:7", false, 0, u""},
        {u"ssh2:7:1", false, 0, u""},  {u"4294967295", true, 4294967295u, u""}, {u"4294967296", false, 0, u""},
        {u"-1", false, 0, u""},        {u"ssh2:", false, 0, u""},       {u"x", false, 0, u""},
    };
    for (const Case& c : cases)
    {
        KillTarget target;
        EXPECT_EQ(ParseKillTarget(c.text, target), c.valid) << Utf16ToUtf8(c.text);
        if (c.valid)
        {
            EXPECT_EQ(target.id, c.id) << Utf16ToUtf8(c.text);
            // The text of an empty type may be null, from which a std::u16string can't be built.
            EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(target.type) ? static_cast<const WCHAR*>(target.type) : u""),
                      std::u16string(c.type));
        }
    }
}

TEST(Who, CommandLines)
{
    struct Case
    {
        std::vector<std::u16string> arguments;
        WhoParse result;
        bool kill;
        bool hostNames;
    };
    // "-help" wins over the unknown argument after it because parsing stops there. Options ignore
    // case and may come in either order.
    const Case cases[] = {
        {{}, WhoParse::Run, false, false},
        {{u"-h"}, WhoParse::Run, false, true},
        {{u"-H", u"--KILL", u"ssh2:7"}, WhoParse::Run, true, true},
        {{u"--kill", u"ssh2:7", u"-h"}, WhoParse::Run, true, true},
        {{u"--kill"}, WhoParse::Usage, false, false},
        {{u"-x"}, WhoParse::Usage, false, false},
        {{u"--kill", u"sftp:7"}, WhoParse::BadTarget, true, false},
        {{u"-help", u"-x"}, WhoParse::Usage, false, false},
    };
    for (const Case& c : cases)
    {
        // The parser starts at index 1, so the program's name has to fill index 0.
        std::vector<std::u16string> owned {u"who"};
        owned.insert(owned.end(), c.arguments.begin(), c.arguments.end());
        // The pointers are taken only once owned is complete; adding a string later could move the
        // others and leave these dangling.
        std::vector<WCHAR*> argv;
        for (std::u16string& argument : owned)
            argv.push_back(argument.data());
        WhoOptions options;
        const WhoParse result = ParseWhoCommandLine(static_cast<int>(argv.size()), argv.data(), options);
        EXPECT_EQ(result, c.result);
        // The flags are compared only when parsing ran to its end. In the other rows the expected
        // kill and hostNames values aren't checked.
        if (result == WhoParse::Run)
        {
            EXPECT_EQ(options.kill, c.kill);
            EXPECT_EQ(options.hostNames, c.hostNames);
        }
    }
}
