#include "Core/VTime.h"

#include "Win32/Time.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
ULONGLONG ValueOf(const VTime& time)
{
    FILETIME ft;
    time.GetFileTime(&ft);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::u16string Text(const VUnicodeString& text)
{
    return std::u16string(static_cast<const WCHAR*>(text), text.GetLength());
}

TEST(VTime, ConstructorsShareTheFileTimeScale)
{
    EXPECT_EQ(ValueOf(VTime(0LL)), 116444736000000000ull);
    EXPECT_EQ(ValueOf(VTime(0x89ABCDEFu, 0x01234567u)), 0x0123456789ABCDEFull);
    const FILETIME ft {1, 2};
    EXPECT_EQ(ValueOf(VTime(ft)), 0x200000001ull);
    EXPECT_EQ(ValueOf(VTime(100LL).SubtractSeconds(40)), ValueOf(VTime(60LL)));
    EXPECT_TRUE(VTime(61LL) > VTime(60LL));
    EXPECT_FALSE(VTime(60LL) > VTime(60LL));
    EXPECT_TRUE(VTime(60LL) == VTime(60LL));

    Platform::SetSystemTimeForTesting(Platform::UnixToFileTime(1700000000, 5000000));
    EXPECT_EQ(ValueOf(VTime()), Platform::UnixToFileTime(1700000000, 5000000));
    VTime later(0LL);
    later.SetToNow();
    EXPECT_EQ(ValueOf(later), Platform::UnixToFileTime(1700000000, 5000000));
    Platform::ClearSystemTimeForTesting();
}

TEST(VTime, LocalFieldsRoundTripAndFormat)
{
    const VTime time(2024, 2, 29, 23, 59, 58);
    EXPECT_EQ(time.GetYear(), 2024);
    EXPECT_EQ(time.GetMonth(), 2);
    EXPECT_EQ(time.GetDay(), 29);
    EXPECT_EQ(time.GetHour(), 23);
    EXPECT_EQ(time.GetMinute(), 59);
    EXPECT_EQ(time.GetSecond(), 58);
    EXPECT_EQ(time.GetMilliseconds(), 0);
    EXPECT_EQ(Text(time.Format(u"%Y-%m-%d %H:%M:%S")), u"2024-02-29 23:59:58");
    EXPECT_EQ(Text(time.Format(u"%Y%m%d.log")), u"20240229.log");
    EXPECT_EQ(Text(time.Format(u"%b %d")), u"Feb 29");
    // More than 255 characters gives nothing.
    std::u16string longPattern(100, u'x');
    longPattern += u"%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y";
    EXPECT_EQ(Text(time.Format(longPattern.c_str())), u"");

    SYSTEMTIME local;
    EXPECT_FALSE(VTime(0xFFFFFFFFu, 0xFFFFFFFFu).ToLocalSystemTime(local));
    EXPECT_EQ(local.wYear, 1900);
    EXPECT_EQ(local.wMonth, 1);
    EXPECT_EQ(local.wDay, 1);
    EXPECT_EQ(local.wHour, 0);
}

TEST(VTime, ElapsedTimeAndItsClockText)
{
    EXPECT_EQ(Text(VFormatElapsedTime(0)), u"00:00:00.000");
    EXPECT_EQ(Text(VFormatElapsedTime(36000000000ull * 100 + 12345ull * 10000)), u"100:00:12.345");
    EXPECT_EQ(Text(VFormatElapsedTime(36000000000ull * 25 + 600000000ull * 3 + 10000 * 7)), u"25:03:00.007");

    Platform::SetSystemTimeForTesting(Platform::UnixToFileTime(1700000000, 0));
    FILETIME start;
    VTime(1700000001LL).GetFileTime(&start);
    EXPECT_EQ(VElapsedSince(start), 0u);
    VTime(1699999998LL).GetFileTime(&start);
    EXPECT_EQ(VElapsedSince(start), 20000000u);
    Platform::ClearSystemTimeForTesting();
}
}
