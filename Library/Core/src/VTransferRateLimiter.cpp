/*
 * Holds transfers to a byte rate. Consume compares the bytes accepted since the window began with
 * what the rate allows for that time, and either counts the new bytes or refuses them with a delay
 * in milliseconds. Refused bytes are not counted, so they can be asked for again after the wait.
 */
#include "Core/VTransferRateLimiter.h"

#include "Win32/Time.h"

namespace
{
ULONGLONG Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

ULONGLONG Since(ULONGLONG now, ULONGLONG then)
{
    return now > then ? now - then : 0;
}
}

bool VTransferRateLimiter::Consume(DWORD limit, ULONGLONG n, VTransferRateResult& result)
{
    result.accepted = false;
    const bool wasStarted = m_started;
    m_started = true;
    const ULONGLONG now = Now();
    bool rated = m_rate != 0;

    const DWORD rate = limit * 1024;
    const auto need = static_cast<ULONGLONG>(static_cast<double>(n) / rate * 1000.0);
    const ULONGLONG burstBound = 4 * need;
    const ULONGLONG idleMilliseconds = Since(now, m_lastCall) / 10000;
    // A limit of 100 gives 102400 bytes per second, so 51200 bytes need 500 ms and a pause above
    // 2000 ms opens a new window. Otherwise the allowance of a long pause could pass as one burst.
    if (!wasStarted || rate != m_rate || idleMilliseconds > burstBound)
    {
        m_rate = rate;
        m_windowStart = now;
        m_count = 0;
        rated = false;
    }
    m_lastCall = now;

    result.elapsed = Since(now, m_windowStart);
    result.total = m_count + n;
    result.delay = 0;
    if (rated)
    {
        const double allowed = static_cast<double>(result.elapsed) / 10000000.0 * rate;
        if (static_cast<double>(result.total) > allowed)
        {
            // With 102400 bytes in total after 0.1 s at that rate, 10240 are allowed and the delay
            // is 900 ms. A delay below one millisecond becomes 0 and is accepted.
            result.delay = static_cast<DWORD>((static_cast<double>(result.total) - allowed) / rate * 1000.0);
            if (result.delay != 0)
                return false;
        }
    }
    result.accepted = true;
    m_count += n;
    return true;
}
