#include "Core/VTime.h"

#include "Core/VString.h"

#include "Win32/Text.h"
#include "Win32/Time.h"

#include <cstdio>
#include <ctime>

namespace
{
constexpr ULONGLONG kTicksPerSecond = 10000000ull;

// Read before the program's own code runs, and only read afterwards: a change of the machine's zone takes
// effect at the next start.
const TIME_ZONE_INFORMATION g_timeZone = [] {
    TIME_ZONE_INFORMATION zone;
    GetTimeZoneInformation(&zone);
    return zone;
}();

ULONGLONG Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

SYSTEMTIME LocalFields(const VTime& time)
{
    SYSTEMTIME local;
    time.ToLocalSystemTime(local);
    return local;
}
}

VTime::VTime()
{
    m_value.QuadPart = Now();
}

VTime::VTime(DWORD low, DWORD high)
{
    m_value.u.LowPart = low;
    m_value.u.HighPart = high;
}

VTime::VTime(LONGLONG unixSeconds)
{
    m_value.QuadPart = static_cast<ULONGLONG>(unixSeconds + 11644473600ll) * kTicksPerSecond;
}

VTime::VTime(const FILETIME& fileTime) : VTime(fileTime.dwLowDateTime, fileTime.dwHighDateTime)
{
}

VTime::VTime(int year, int month, int day, int hour, int minute, int second)
{
    const SYSTEMTIME local {static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day),
                            static_cast<WORD>(hour), static_cast<WORD>(minute), static_cast<WORD>(second), 0};
    SYSTEMTIME utc {};
    FILETIME fileTime {};
    TzSpecificLocalTimeToSystemTime(&g_timeZone, &local, &utc);
    SystemTimeToFileTime(&utc, &fileTime);
    m_value.u.LowPart = fileTime.dwLowDateTime;
    m_value.u.HighPart = fileTime.dwHighDateTime;
}

void VTime::SetToNow()
{
    m_value.QuadPart = Now();
}

void VTime::GetFileTime(FILETIME* fileTime) const
{
    fileTime->dwLowDateTime = m_value.u.LowPart;
    fileTime->dwHighDateTime = m_value.u.HighPart;
}

bool VTime::ToLocalSystemTime(SYSTEMTIME& localTime) const
{
    localTime = SYSTEMTIME {1900, 1, 1, 1, 0, 0, 0, 0};
    FILETIME fileTime;
    GetFileTime(&fileTime);
    SYSTEMTIME utc;
    SYSTEMTIME local;
    if (!FileTimeToSystemTime(&fileTime, &utc) || !SystemTimeToTzSpecificLocalTime(&g_timeZone, &utc, &local))
        return false;
    localTime = local;
    return true;
}

int VTime::GetYear() const
{
    return LocalFields(*this).wYear;
}

int VTime::GetMonth() const
{
    return LocalFields(*this).wMonth;
}

int VTime::GetDay() const
{
    return LocalFields(*this).wDay;
}

int VTime::GetHour() const
{
    return LocalFields(*this).wHour;
}

int VTime::GetMinute() const
{
    return LocalFields(*this).wMinute;
}

int VTime::GetSecond() const
{
    return LocalFields(*this).wSecond;
}

int VTime::GetMilliseconds() const
{
    return LocalFields(*this).wMilliseconds;
}

bool VTime::operator==(const VTime& other) const
{
    return m_value.QuadPart == other.m_value.QuadPart;
}

bool VTime::operator>(const VTime& other) const
{
    return m_value.QuadPart > other.m_value.QuadPart;
}

VTime VTime::SubtractSeconds(LONGLONG seconds) const
{
    const ULONGLONG value = m_value.QuadPart - static_cast<ULONGLONG>(seconds) * kTicksPerSecond;
    return VTime(static_cast<DWORD>(value), static_cast<DWORD>(value >> 32));
}

VUnicodeString VTime::Format(const WCHAR* pattern) const
{
    SYSTEMTIME local;
    ToLocalSystemTime(local);
    const VString narrowPattern(pattern);
    struct tm fields {};
    fields.tm_sec = local.wSecond;
    fields.tm_min = local.wMinute;
    fields.tm_hour = local.wHour;
    fields.tm_mday = local.wDay;
    fields.tm_mon = local.wMonth - 1;
    fields.tm_year = local.wYear - 1900;
    fields.tm_wday = local.wDayOfWeek;
    fields.tm_yday = 0;
    fields.tm_isdst = -1;
    char buffer[256];
    const size_t length = std::strftime(buffer, 255, narrowPattern, &fields);
    return VUnicodeString(buffer, static_cast<int>(length));
}

ULONGLONG VElapsedSince(const FILETIME& start)
{
    const ULONGLONG from = (static_cast<ULONGLONG>(start.dwHighDateTime) << 32) | start.dwLowDateTime;
    const ULONGLONG now = Now();
    return now > from ? now - from : 0;
}

VUnicodeString VFormatElapsedTime(ULONGLONG duration)
{
    const ULONGLONG hours = duration / 36000000000ull;
    duration -= hours * 36000000000ull;
    const ULONGLONG minutes = duration / 600000000ull;
    duration -= minutes * 600000000ull;
    const ULONGLONG seconds = duration / kTicksPerSecond;
    duration -= seconds * kTicksPerSecond;
    const ULONGLONG milliseconds = duration / 10000;
    char text[64];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(hours),
                  static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds),
                  static_cast<unsigned long long>(milliseconds));
    return VUnicodeString(text);
}
