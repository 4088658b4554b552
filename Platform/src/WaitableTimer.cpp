/*
 * Implements Windows waitable timers on Linux timerfd descriptors. Set arms the descriptor,
 * WaitDescriptor hands it out for waiting, and TryAcquire reads it to learn whether the timer
 * fired. That read consumes the expiry, so a manual-reset timer remembers it in m_signalled. The
 * mutex keeps arming, cancelling and acquiring apart.
 */
#include "KernelObject.h"
#include "Win32/Errors.h"
#include "Win32/WaitableTimer.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace Platform
{
namespace
{
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000LL;

class WaitableTimer : public KernelObject
{
public:
    // The real-time clock matches absolute due times, which are calendar times. The descriptor
    // must not block, because TryAcquire and Set read it while holding the lock.
    explicit WaitableTimer(bool manualReset)
        : m_manualReset(manualReset), m_fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC))
    {
    }
    bool Valid() const { return m_fd >= 0; }
    int WaitDescriptor() const override { return m_fd; }

    bool TryAcquire() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::uint64_t expirations = 0;
        // One read returns all expiries since the last and resets the count, so three missed
        // periods satisfy one wait of an auto-reset timer.
        const bool fired = read(m_fd, &expirations, sizeof expirations) == sizeof expirations && expirations > 0;
        if (!m_manualReset)
            return fired;
        // A manual-reset timer stays signalled until it is set again; the descriptor, drained here, no longer
        // tells, so the poll that follows a signalled timer returns through TryAcquire at once.
        m_signalled = m_signalled || fired;
        return m_signalled;
    }

    // A due time of zero or more is absolute, a negative one relative to now, both in 100-ns
    // units: -25000000 gives 2 s and 500000000 ns.
    bool Set(std::int64_t due, LONG period)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        itimerspec spec {};
        int flags = 0;
        if (due >= 0)
        {
            // Absolute: FILETIME to the real-time clock; a time before 1970 is already past.
            std::int64_t unix100ns = due - kUnixEpochAsFileTime;
            // A zero time would disarm the descriptor; the smallest positive one fires at once.
            if (unix100ns <= 0)
                unix100ns = 1;
            spec.it_value.tv_sec = unix100ns / 10000000;
            spec.it_value.tv_nsec = (unix100ns % 10000000) * 100;
            flags = TFD_TIMER_ABSTIME;
        }
        else
        {
            std::int64_t relative = -due;
            spec.it_value.tv_sec = relative / 10000000;
            spec.it_value.tv_nsec = (relative % 10000000) * 100;
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
                spec.it_value.tv_nsec = 1;
        }
        // 1500 ms become 1 s and 500000000 ns. With period 0 the interval stays zero and the timer
        // fires once.
        if (period > 0)
        {
            spec.it_interval.tv_sec = period / 1000;
            spec.it_interval.tv_nsec = static_cast<long>(period % 1000) * 1000000;
        }
        // Old expiries are forgotten before arming, so they cannot pass for the new setting's.
        m_signalled = false;
        std::uint64_t drained;
        while (read(m_fd, &drained, sizeof drained) > 0)
        {
        }
        if (timerfd_settime(m_fd, flags, &spec, nullptr) < 0)
        {
            SetLastErrorFromErrno();
            return false;
        }
        return true;
    }

    // Disarms the descriptor but leaves m_signalled, so a manual-reset timer already seen as fired
    // stays signalled.
    bool Cancel()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const itimerspec off {};
        return timerfd_settime(m_fd, 0, &off, nullptr) == 0;
    }

protected:
    ~WaitableTimer() override
    {
        if (m_fd >= 0)
            close(m_fd);
    }

private:
    const bool m_manualReset;
    int m_fd;
    std::mutex m_lock;
    bool m_signalled = false;
};
}
}

using namespace Platform;

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCWSTR name)
{
    if (name != nullptr && *name != 0)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* timer = new WaitableTimer(manualReset != FALSE);
    if (!timer->Valid())
    {
        // Read before Release, whose close could change errno.
        SetLastErrorFromErrno();
        timer->Release();
        return nullptr;
    }
    return KernelObject::MakeHandle(timer);
}

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMilliseconds,
                      PTIMERAPCROUTINE completionRoutine, LPVOID, BOOL)
{
    if (dueTime == nullptr || completionRoutine != nullptr || periodMilliseconds < 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ObjectRef<WaitableTimer> object(KernelObject::FromHandleAs<WaitableTimer>(timer));
    return object && object->Set(dueTime->QuadPart, periodMilliseconds) ? TRUE : FALSE;
}

BOOL CancelWaitableTimer(HANDLE timer)
{
    ObjectRef<WaitableTimer> object(KernelObject::FromHandleAs<WaitableTimer>(timer));
    return object && object->Cancel() ? TRUE : FALSE;
}
