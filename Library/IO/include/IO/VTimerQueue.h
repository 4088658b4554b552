#pragma once
// Timer queues: callbacks at given times, all run on one timer thread. Times are FILETIME values (100-ns units
// since 1601 UTC): a positive due time is absolute, a negative one relative to now, 0 means not scheduled.

#include "Core/VList.h"
#include "Core/VUnknown.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

struct ISynchObject;
struct IThread;

struct ITimer : IUnknown
{
    // On the timer thread, with the entry that fired and the context given when it was added.
    virtual void OnTimer(IUnknown* entry, void* context) = 0;

protected:
    ~ITimer() = default;
};

struct ITimerQueue : IUnknown
{
    // The returned entry is the caller's reference: an opaque handle for ResetTimer and CancelTimer.
    virtual IUnknown* AddTimerSeconds(DWORD seconds, ITimer* sink, void* context) = 0;
    virtual IUnknown* AddTimer(LONG64 due, ITimer* sink, void* context) = 0;
    virtual void ResetTimerSeconds(IUnknown* entry, DWORD seconds) = 0;
    virtual void ResetTimer(IUnknown* entry, LONG64 due) = 0;
    // Clears the caller's reference and releases it; an OnTimer already running is not stopped.
    virtual void CancelTimer(IUnknown** entry) = 0;
    virtual void Stop() = 0;
    virtual ~ITimerQueue() = default;
    virtual LONG64 GetTime() = 0;
};

// Holds the timers and decides which are due; a subclass supplies the clock through SetWakeTime.
class VTimerQueue : public ITimerQueue
{
public:
    class TimerEntry;

    IUnknown* AddTimerSeconds(DWORD seconds, ITimer* sink, void* context) override;
    IUnknown* AddTimer(LONG64 due, ITimer* sink, void* context) override;
    void ResetTimerSeconds(IUnknown* entry, DWORD seconds) override;
    void ResetTimer(IUnknown* entry, LONG64 due) override;
    void CancelTimer(IUnknown** entry) override;
    void Stop() override;
    ~VTimerQueue() override;
    LONG64 GetTime() override;

    // Arms the clock for an absolute due time.
    virtual void SetWakeTime(LONG64 due) = 0;

protected:
    VTimerQueue();
    // Runs every due timer; the subclass's clock thread calls it when the clock fires.
    void Fire();

    ISynchObject* m_lock;

private:
    VList<TimerEntry*> m_entries;
    LONG64 m_nextWakeTime;
    bool m_firing;
    bool m_stopping;
};

// The queue on one waitable timer, armed for the earliest due time, and one thread that waits on it.
class VTimerQueueWin32 : public VUnknown<VTimerQueue>
{
public:
    VTimerQueueWin32();
    ~VTimerQueueWin32() override;

    void Stop() override;
    void SetWakeTime(LONG64 due) override;

private:
    static unsigned int Loop(void* argument);

    HANDLE m_timer;
    HANDLE m_stopEvent;
    IThread* m_thread;
};
