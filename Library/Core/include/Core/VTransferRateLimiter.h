#pragma once
// Decides whether a block of bytes may move now under a limit in kilobytes per second, and if not, how long
// to wait. A window starts at the first call and the average rate since its start is held to the limit; after
// an idle gap longer than four times the request's own transfer time, or a change of the limit, a new window
// starts and the request passes. The owner serialises the calls (the throttled socket holds its lock).

#include "Win32/Types.h"

struct VTransferRateResult
{
    ULONGLONG total = 0;   // bytes counted in the window, this request included
    ULONGLONG elapsed = 0; // 100-ns units since the window start
    DWORD delay = 0;       // milliseconds to wait before trying again; 0 when accepted
    bool accepted = false;
};

class VTransferRateLimiter
{
public:
    // limit: kilobytes per second, at least 1. True when the n bytes may be transferred now (they are then
    // counted); false with a non-zero delay otherwise.
    bool Consume(DWORD limit, ULONGLONG n, VTransferRateResult& result);
    // Counts n bytes in the window without a check: bytes that had to go through unthrottled.
    void Add(ULONGLONG n) { m_count += n; }

private:
    ULONGLONG m_windowStart = 0;
    ULONGLONG m_lastCall = 0;
    ULONGLONG m_count = 0;
    DWORD m_rate = 0;
    bool m_started = false;
};
