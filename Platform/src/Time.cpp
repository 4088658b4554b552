#include "Win32/Errors.h"
#include "Win32/Text.h"
#include "Win32/Time.h"

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <time.h>

namespace
{
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;
constexpr ULONGLONG kTicksPerSecond = 10000000ull;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600ll;

std::atomic<bool> g_clockOverridden {false};
std::atomic<ULONGLONG> g_clockOverride {0};

ULONGLONG Now()
{
    if (g_clockOverridden.load())
        return g_clockOverride.load();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return Platform::UnixToFileTime(ts.tv_sec, ts.tv_nsec);
}

ULONGLONG ToValue(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FromValue(ULONGLONG value)
{
    return FILETIME {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(unsigned y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(unsigned y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Seconds since 1970 (and the sub-second ticks) of a FILETIME value, and back.
std::int64_t UnixSeconds(ULONGLONG value)
{
    return static_cast<std::int64_t>(value / kTicksPerSecond) - kSecondsFrom1601To1970;
}

void FillSystemTime(std::int64_t unixSeconds, unsigned milliseconds, SYSTEMTIME& st)
{
    std::int64_t days = unixSeconds / 86400;
    std::int64_t rest = unixSeconds % 86400;
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday (4)
    st.wHour = static_cast<WORD>(rest / 3600);
    st.wMinute = static_cast<WORD>(rest / 60 % 60);
    st.wSecond = static_cast<WORD>(rest % 60);
    st.wMilliseconds = static_cast<WORD>(milliseconds);
}

bool ValidFields(const SYSTEMTIME& st)
{
    return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
           st.wMilliseconds < 1000;
}

std::int64_t UnixSecondsOfFields(const SYSTEMTIME& st)
{
    return DaysFromCivil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
}

void EnsureZoneRead()
{
    static const bool read = [] {
        tzset();
        return true;
    }();
    (void)read;
}

// The machine's zone as GetTimeZoneInformation describes it.
const TIME_ZONE_INFORMATION& MachineZone()
{
    static const TIME_ZONE_INFORMATION zone = [] {
        EnsureZoneRead();
        TIME_ZONE_INFORMATION z {};
        z.Bias = static_cast<LONG>(timezone / 60);
        const std::u16string standard = Utf8ToUtf16(tzname[0] != nullptr ? tzname[0] : "");
        const std::u16string daylightName = Utf8ToUtf16(tzname[1] != nullptr ? tzname[1] : "");
        std::memcpy(z.StandardName, standard.data(), std::min<size_t>(standard.size(), 31) * sizeof(WCHAR));
        std::memcpy(z.DaylightName, daylightName.data(), std::min<size_t>(daylightName.size(), 31) * sizeof(WCHAR));
        z.DaylightBias = daylight ? -60 : 0;
        return z;
    }();
    return zone;
}

bool IsMachineZone(const TIME_ZONE_INFORMATION* zone)
{
    return zone == nullptr || std::memcmp(zone, &MachineZone(), sizeof *zone) == 0;
}
}

namespace Platform
{
ULONGLONG UnixToFileTime(std::int64_t seconds, long nanoseconds)
{
    return static_cast<ULONGLONG>(seconds + kSecondsFrom1601To1970) * kTicksPerSecond +
           static_cast<ULONGLONG>(nanoseconds / 100);
}

void SetSystemTimeForTesting(ULONGLONG fileTime)
{
    g_clockOverride.store(fileTime);
    g_clockOverridden.store(true);
}

void ClearSystemTimeForTesting()
{
    g_clockOverridden.store(false);
}
}

void GetSystemTimeAsFileTime(LPFILETIME systemTimeAsFileTime)
{
    *systemTimeAsFileTime = FromValue(Now());
}

void GetSystemTime(LPSYSTEMTIME systemTime)
{
    const FILETIME now = FromValue(Now());
    FileTimeToSystemTime(&now, systemTime);
}

void GetLocalTime(LPSYSTEMTIME systemTime)
{
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    SystemTimeToTzSpecificLocalTime(nullptr, &utc, systemTime);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime)
{
    const ULONGLONG value = ToValue(*fileTime);
    if (value >= 0x8000000000000000ull)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FillSystemTime(UnixSeconds(value), static_cast<unsigned>(value % kTicksPerSecond / 10000), *systemTime);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime)
{
    if (!ValidFields(*systemTime))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *fileTime = FromValue(Platform::UnixToFileTime(UnixSecondsOfFields(*systemTime), 0) +
                          systemTime->wMilliseconds * 10000ull);
    return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b)
{
    const ULONGLONG x = ToValue(*a), y = ToValue(*b);
    return x < y ? -1 : x > y ? 1 : 0;
}

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION timeZoneInformation)
{
    *timeZoneInformation = MachineZone();
    if (!daylight)
        return TIME_ZONE_ID_UNKNOWN;
    const time_t now = static_cast<time_t>(UnixSeconds(Now()));
    struct tm local;
    return localtime_r(&now, &local) != nullptr && local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT
                                                                        : TIME_ZONE_ID_STANDARD;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* universalTime,
                                     LPSYSTEMTIME localTime)
{
    if (!ValidFields(*universalTime))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::int64_t seconds = UnixSecondsOfFields(*universalTime);
    if (!IsMachineZone(timeZone))
    {
        FillSystemTime(seconds - (timeZone->Bias + timeZone->StandardBias) * 60, universalTime->wMilliseconds,
                       *localTime);
        return TRUE;
    }
    EnsureZoneRead();
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FillSystemTime(seconds + local.tm_gmtoff, universalTime->wMilliseconds, *localTime);
    return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* localTime,
                                     LPSYSTEMTIME universalTime)
{
    if (!ValidFields(*localTime))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsMachineZone(timeZone))
    {
        FillSystemTime(UnixSecondsOfFields(*localTime) + (timeZone->Bias + timeZone->StandardBias) * 60,
                       localTime->wMilliseconds, *universalTime);
        return TRUE;
    }
    EnsureZoneRead();
    struct tm fields {};
    fields.tm_year = localTime->wYear - 1900;
    fields.tm_mon = localTime->wMonth - 1;
    fields.tm_mday = localTime->wDay;
    fields.tm_hour = localTime->wHour;
    fields.tm_min = localTime->wMinute;
    fields.tm_sec = localTime->wSecond;
    fields.tm_isdst = -1;
    errno = 0;
    const time_t t = mktime(&fields);
    if (t == static_cast<time_t>(-1) && errno != 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FillSystemTime(static_cast<std::int64_t>(t), localTime->wMilliseconds, *universalTime);
    return TRUE;
}

int _localtime64_s(struct tm* result, const __time64_t* time)
{
    if (result == nullptr || time == nullptr)
        return EINVAL;
    EnsureZoneRead();
    const time_t t = static_cast<time_t>(*time);
    return localtime_r(&t, result) != nullptr ? 0 : EINVAL;
}
