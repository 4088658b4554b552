#pragma once
// A point in time: 100-ns units since 1601-01-01 UTC (the FILETIME scale), converted to local time through the
// process's time-zone record, which is read once when the program starts.

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

class VTime
{
public:
    // Now.
    VTime();
    VTime(DWORD low, DWORD high);
    // Seconds since 1970-01-01 UTC.
    explicit VTime(LONGLONG unixSeconds);
    VTime(const FILETIME& fileTime);
    // A local date and time.
    VTime(int year, int month, int day, int hour, int minute, int second);

    void SetToNow();
    void GetFileTime(FILETIME* fileTime) const;
    // The local time; keeps the preset 1900-01-01 00:00:00.000 and answers false when a conversion fails.
    bool ToLocalSystemTime(SYSTEMTIME& localTime) const;

    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetMilliseconds() const;

    bool operator==(const VTime& other) const;
    bool operator>(const VTime& other) const;
    VTime SubtractSeconds(LONGLONG seconds) const;

    // The local time through strftime; empty when the result would exceed 255 characters.
    VUnicodeString Format(const WCHAR* pattern) const;

private:
    ULARGE_INTEGER m_value;
};

// 100-ns units from the start to now; 0 when the start lies in the future.
ULONGLONG VElapsedSince(const FILETIME& start);

// The clock text "hh:mm:ss.mmm" of a duration in 100-ns units; hours are not reduced modulo 24.
VUnicodeString VFormatElapsedTime(ULONGLONG duration);
