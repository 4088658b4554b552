#include "Win32/Errors.h"
#include "Win32/Time.h"

#include <gtest/gtest.h>

namespace
{
ULONGLONG ValueOf(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

TEST(Time, UnixEpochAndCalendarRoundTrip)
{
    EXPECT_EQ(Platform::UnixToFileTime(0, 0), 116444736000000000ull);
    struct Case
    {
        ULONGLONG value;
        SYSTEMTIME fields;
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {Platform::UnixToFileTime(951825599, 123000000), {2000, 2, 2, 29, 11, 59, 59, 123}},
        {Platform::UnixToFileTime(4107542400, 0), {2100, 3, 1, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
    {
        const FILETIME ft {static_cast<DWORD>(c.value), static_cast<DWORD>(c.value >> 32)};
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(st.wYear, c.fields.wYear);
        EXPECT_EQ(st.wMonth, c.fields.wMonth);
        EXPECT_EQ(st.wDayOfWeek, c.fields.wDayOfWeek);
        EXPECT_EQ(st.wDay, c.fields.wDay);
        EXPECT_EQ(st.wHour, c.fields.wHour);
        EXPECT_EQ(st.wSecond, c.fields.wSecond);
        EXPECT_EQ(st.wMilliseconds, c.fields.wMilliseconds);
        FILETIME back;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
        EXPECT_EQ(ValueOf(back), c.value);
    }
    SYSTEMTIME bad {2023, 2, 0, 29, 0, 0, 0, 0};
    FILETIME out;
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Time, ClockSeamDrivesSystemAndLocalTime)
{
    Platform::SetSystemTimeForTesting(Platform::UnixToFileTime(1700000000, 0));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ(ValueOf(now), Platform::UnixToFileTime(1700000000, 0));
    SYSTEMTIME utc, local, back;
    GetSystemTime(&utc);
    EXPECT_EQ(utc.wYear, 2023);
    EXPECT_EQ(utc.wMonth, 11);
    EXPECT_EQ(utc.wDay, 14);
    EXPECT_EQ(utc.wHour, 22);
    GetLocalTime(&local);
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &back));
    EXPECT_EQ(back.wHour, utc.wHour);
    EXPECT_EQ(back.wDay, utc.wDay);
    Platform::ClearSystemTimeForTesting();
    GetSystemTimeAsFileTime(&now);
    EXPECT_GT(ValueOf(now), Platform::UnixToFileTime(1700000000, 0));
}

TEST(Time, HandMadeZoneRecordIsAFixedBias)
{
    TIME_ZONE_INFORMATION zone {};
    zone.Bias = -120; // two hours east of UTC
    SYSTEMTIME utc {2024, 12, 2, 31, 23, 30, 0, 0}, local, back;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&zone, &utc, &local));
    EXPECT_EQ(local.wYear, 2025);
    EXPECT_EQ(local.wMonth, 1);
    EXPECT_EQ(local.wDay, 1);
    EXPECT_EQ(local.wHour, 1);
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&zone, &local, &back));
    EXPECT_EQ(back.wYear, 2024);
    EXPECT_EQ(back.wHour, 23);
}
}
