/*
 * Keeps a list of one-shot timers and calls a timer's sink once its due time has come. The base
 * class holds the list, works out the earliest due time and passes it to SetWakeTime; the derived
 * class arms a waitable timer with it and runs a thread that answers a wake-up with Fire. List,
 * due times and next wake time are shared under m_lock, which is released while sinks run. An
 * entry on the list carries a reference of the list's own besides the caller's.
 */
#include "IO/VTimerQueue.h"

#include "Core/VCriticalSection.h"
#include "Core/VSynchLock.h"
#include "Core/VThread.h"
#include "IO/ProcessHooks.h"
#include "IO/VReportMessageParams.h"
#include "IO/VReportMessageRouter.h"
#include "SocketsMessages.h"
#include "Win32/Errors.h"
#include "Win32/Synch.h"
#include "Win32/Time.h"
#include "Win32/WaitableTimer.h"

namespace
{
constexpr LONG64 kNotScheduled = -1; // all bits set
// Lies below every real time, so Fire's test for due entries picks up a cancelled one on its next
// pass.
constexpr LONG64 kCancelled = 0;
constexpr LONG64 kOneSecond = 10000000;
constexpr int kErrorTopic = 0;
}

class VTimerQueue::TimerEntry : public VUnknown<IUnknown>
{
public:
    TimerEntry(ITimer* sink, void* context) : context(context), sink(sink), due(kNotScheduled) { sink->AddRef(); }
    ~TimerEntry() override { sink->Release(); }

    void* context;
    ITimer* sink;
    LONG64 due;
};

VTimerQueue::VTimerQueue() : m_lock(nullptr), m_entries(), m_nextWakeTime(0), m_firing(false), m_stopping(false)
{
}

VTimerQueue::~VTimerQueue()
{
    TimerEntry* entry;
    while (m_entries.RemoveHead(entry))
        entry->Release();
    if (m_lock != nullptr)
        m_lock->Release();
}

LONG64 VTimerQueue::GetTime()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<LONG64>((static_cast<ULONG64>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

IUnknown* VTimerQueue::AddTimer(LONG64 due, ITimer* sink, void* context)
{
    auto* entry = new TimerEntry(sink, context);
    if (due != 0)
        ResetTimer(entry, due);
    return entry;
}

IUnknown* VTimerQueue::AddTimerSeconds(DWORD seconds, ITimer* sink, void* context)
{
    return AddTimer(static_cast<LONG64>(seconds) * -kOneSecond, sink, context);
}

void VTimerQueue::ResetTimerSeconds(IUnknown* entry, DWORD seconds)
{
    ResetTimer(entry, static_cast<LONG64>(seconds) * -kOneSecond);
}

void VTimerQueue::ResetTimer(IUnknown* handle, LONG64 due)
{
    auto* entry = static_cast<TimerEntry*>(handle);
    // A negative time is relative, in units of 100 nanoseconds: -50000000 becomes five seconds
    // from now.
    if (due < 0)
        due = GetTime() - due;
    VSynchLock lock(m_lock);
    if (m_stopping)
        return;
    // An entry already on the list only gets its new time; adding it again would give it two
    // places and one due time.
    if (entry->due == kNotScheduled)
    {
        entry->AddRef();
        m_entries.AddTail(entry);
    }
    entry->due = due;
    // A later due time needs no arming: the earlier wake-up makes Fire work out the next one.
    if (m_nextWakeTime == 0 || due < m_nextWakeTime)
    {
        m_nextWakeTime = due;
        SetWakeTime(due);
    }
}

void VTimerQueue::CancelTimer(IUnknown** handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    auto* entry = static_cast<TimerEntry*>(*handle);
    *handle = nullptr;
    VSynchLock lock(m_lock);
    entry->due = kCancelled;
    entry->Release();
    // The next pass takes the cancelled entry out of the list and drops the list's reference.
    m_nextWakeTime = GetTime();
    SetWakeTime(m_nextWakeTime);
}

// A stopped queue fires nothing more: it lets go of its timers, and of the objects they would have called, at once
// rather than when it is destroyed. Cancelled timers wait for a pass that takes them out, which no longer comes.
void VTimerQueue::Stop()
{
    VList<TimerEntry*> dropped;
    {
        VSynchLock lock(m_lock);
        m_stopping = true;
        TimerEntry* entry;
        while (m_entries.RemoveHead(entry))
        {
            entry->due = kNotScheduled;
            dropped.AddTail(entry);
        }
    }
    // A sink's end may cancel timers of its own.
    TimerEntry* entry;
    while (dropped.RemoveHead(entry))
        entry->Release();
}

void VTimerQueue::Fire()
{
    VSynchLock lock(m_lock);
    // Sinks run with the lock released, so a second call can get here; the pass under way looks at
    // the list again before it ends.
    if (m_firing)
        return;
    m_firing = true;
    while (!m_stopping)
    {
        const LONG64 now = GetTime();
        VList<TimerEntry*> toFire;
        VList<TimerEntry*> cancelled;
        VList<TimerEntry*> staying;
        LONG64 next = 0;
        TimerEntry* entry;
        while (m_entries.RemoveHead(entry))
        {
            if (entry->due <= now)
            {
                (entry->due != kCancelled ? toFire : cancelled).AddTail(entry);
                // Set before the sink is called, so that OnTimer may schedule the same entry again
                // with ResetTimer.
                entry->due = kNotScheduled;
            }
            else
            {
                staying.AddTail(entry);
                if (next == 0 || entry->due < next)
                    next = entry->due;
            }
        }
        while (staying.RemoveHead(entry))
            m_entries.AddTail(entry);
        m_nextWakeTime = next;
        // Another pass follows one that found work, as timers may have come due or been added
        // while the sinks ran.
        if (toFire.IsEmpty() && cancelled.IsEmpty())
            break;
        lock.Unlock();
        while (cancelled.RemoveHead(entry))
            entry->Release();
        while (toFire.RemoveHead(entry))
        {
            entry->sink->OnTimer(entry, entry->context);
            entry->Release();
        }
        lock.Lock();
    }
    m_firing = false;
    if (!m_entries.IsEmpty() && !m_stopping)
        SetWakeTime(m_nextWakeTime);
    else
        m_nextWakeTime = 0;
}

VTimerQueueWin32::VTimerQueueWin32()
    : m_timer(CreateWaitableTimerW(nullptr, FALSE, nullptr)), m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_thread(CreateThreadObject())
{
    // The thread's calls to Fire take this lock, so it has to exist before the thread starts.
    m_lock = new VCriticalSection;
    if (m_thread != nullptr)
        m_thread->Start(&VTimerQueueWin32::Loop, this, 0, 0);
}

VTimerQueueWin32::~VTimerQueueWin32()
{
    Stop();
    if (m_thread != nullptr)
        m_thread->Release();
    const DWORD error = GetLastError();
    CloseHandle(m_stopEvent);
    CloseHandle(m_timer);
    SetLastError(error);
}

void VTimerQueueWin32::Stop()
{
    // The base class goes first: once it is stopping, ResetTimer arms nothing more, and the thread
    // can be told to leave and waited for.
    VTimerQueue::Stop();
    CancelWaitableTimer(m_timer);
    SetEvent(m_stopEvent);
    if (m_thread != nullptr)
        m_thread->Wait(INFINITE);
}

void VTimerQueueWin32::SetWakeTime(LONG64 due)
{
    LARGE_INTEGER when;
    // A positive value is an absolute UTC time, which is why ResetTimer converts relative ones
    // beforehand.
    when.QuadPart = due;
    if (!SetWaitableTimer(m_timer, &when, 0, nullptr, nullptr, FALSE))
    {
        // The timers stay in the list and fire at the next successful arming.
        VReportMessageParams reason(GetLastError());
        RouteMessageWithString(kErrorTopic, MSG_TIMER_SET_FAILED, reason.GetTextOneLine());
    }
}

unsigned int VTimerQueueWin32::Loop(void* argument)
{
    auto* queue = static_cast<VTimerQueueWin32*>(argument);
    const HANDLE handles[2] = {queue->m_stopEvent, queue->m_timer};
    for (;;)
    {
        // When both handles are signalled the lower index is returned, so stopping wins over a due
        // timer.
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0)
            return 0;
        if (result != WAIT_OBJECT_0 + 1)
            return GetLastError();
        queue->Fire();
    }
}
