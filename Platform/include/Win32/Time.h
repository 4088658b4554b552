#pragma once
// Time on the FILETIME scale (100-ns units since 1601-01-01 UTC) and local time. Local conversions use the
// machine's time zone as the C library knows it, read once per process (tzset); a zone record that another
// record was built from by hand (not by GetTimeZoneInformation) is applied as its fixed bias.

#include "Win32/Types.h"

#include <cstdint>
#include <ctime>

#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

struct TIME_ZONE_INFORMATION
{
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

void GetSystemTimeAsFileTime(LPFILETIME systemTimeAsFileTime);
void GetSystemTime(LPSYSTEMTIME systemTime);
void GetLocalTime(LPSYSTEMTIME systemTime);
// Years 1601 to 30827; anything else fails with ERROR_INVALID_PARAMETER.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// The bias and names of the machine's zone now; the transition dates are left zero, since the zone's rules
// live in the time-zone database and conversions read them from there.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION timeZoneInformation);
// A null record or one filled by GetTimeZoneInformation means the machine's zone with its daylight-saving
// rules; any other record is taken as the fixed offset Bias + StandardBias.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* universalTime,
                                     LPSYSTEMTIME localTime);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* localTime,
                                     LPSYSTEMTIME universalTime);

using __time64_t = std::int64_t;
// The local calendar time of seconds since 1970; 0 on success, an errno value otherwise.
int _localtime64_s(struct tm* result, const __time64_t* time);

namespace Platform
{
// Seconds since 1970 (and nanoseconds) on the FILETIME scale.
ULONGLONG UnixToFileTime(std::int64_t seconds, long nanoseconds);

// Test seam: while set, the system clock (GetSystemTimeAsFileTime, GetSystemTime, GetLocalTime) reads this
// FILETIME value instead of the real clock. Tick counts are not affected.
void SetSystemTimeForTesting(ULONGLONG fileTime);
void ClearSystemTimeForTesting();
}
