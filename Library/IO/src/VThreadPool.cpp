#include "IO/VThreadPool.h"

#include "Core/VCriticalSection.h"
#include "Core/VList.h"
#include "Core/VSynchLock.h"
#include "Core/VThread.h"
#include "IO/ProcessHooks.h"
#include "Win32/Synch.h"
#include "Win32/SystemInfo.h"
#include "Win32/Time.h"

#include <algorithm>
#include <vector>

namespace
{
constexpr DWORD kMaximumWaitsPerScheduler = 63;

struct DispatchRequest
{
    OVERLAPPED overlapped;
    IDeferredProcedure* procedure;
    void* parameter;
};

void DispatchHandler(DWORD, DWORD, OVERLAPPED* overlapped)
{
    auto* request = reinterpret_cast<DispatchRequest*>(overlapped);
    request->procedure->Execute(request->parameter);
    request->procedure->Release();
    delete request;
}

void WakeHandler(DWORD, DWORD, OVERLAPPED*)
{
}

ULONG64 FileTimeNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONG64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

struct WaitItem
{
    HANDLE handle;
    ULONG64 deadline;
    bool noTimeout;
    VThreadPool::WaitCallback callback;
};
}

// One thread that waits on up to 63 handles, nearest deadline first.
class VThreadPool::WaitScheduler
{
public:
    WaitScheduler() : m_thread(nullptr), m_wake(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_stop(false) {}

    ~WaitScheduler()
    {
        for (WaitItem* item : m_active)
            delete item;
        WaitItem* item;
        while (m_pending.RemoveHead(item))
            delete item;
        if (m_thread != nullptr)
            m_thread->Release();
        CloseHandle(m_wake);
    }

    bool Start()
    {
        m_thread = CreateThreadObject();
        return m_thread != nullptr && m_thread->Start(&WaitScheduler::Loop, this, 0, 0);
    }

    // Takes the wait when it has room.
    bool Offer(HANDLE handle, ULONG64 deadline, bool noTimeout, WaitCallback& callback)
    {
        VSynchLock lock(&m_lock);
        if (m_stop || m_pending.GetCount() + m_active.size() >= kMaximumWaitsPerScheduler)
            return false;
        m_pending.AddTail(new WaitItem {handle, deadline, noTimeout, std::move(callback)});
        SetEvent(m_wake);
        return true;
    }

    void RequestStop()
    {
        VSynchLock lock(&m_lock);
        m_stop = true;
        SetEvent(m_wake);
    }

    IThread* Thread() const { return m_thread; }

private:
    static unsigned int Loop(void* argument) { return static_cast<WaitScheduler*>(argument)->Run(); }

    static void Finish(WaitItem* item, DWORD result)
    {
        item->callback(result);
        delete item;
    }

    unsigned int Run()
    {
        for (;;)
        {
            HANDLE handles[kMaximumWaitsPerScheduler + 1];
            handles[0] = m_wake;
            for (size_t i = 0; i < m_active.size(); ++i)
                handles[i + 1] = m_active[i]->handle;
            DWORD timeout = INFINITE;
            if (!m_active.empty() && !m_active.front()->noTimeout)
            {
                const ULONG64 now = FileTimeNow();
                const ULONG64 deadline = m_active.front()->deadline;
                timeout = deadline > now ? static_cast<DWORD>(std::min<ULONG64>((deadline - now) / 10000, INFINITE - 1))
                                         : 0;
            }
            const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(m_active.size() + 1), handles, FALSE,
                                                        timeout);
            if (result == WAIT_OBJECT_0)
                TakePending();
            else if (result == WAIT_TIMEOUT)
                ExpireDue();
            else if (result > WAIT_OBJECT_0 && result <= WAIT_OBJECT_0 + m_active.size())
            {
                WaitItem* item = m_active[result - 1];
                m_active.erase(m_active.begin() + (result - 1));
                Finish(item, WAIT_OBJECT_0);
            }
            else
                DropFailedWaits();
            {
                VSynchLock lock(&m_lock);
                if (m_stop)
                    break;
            }
        }
        VSynchLock lock(&m_lock);
        WaitItem* item;
        while (m_pending.RemoveHead(item))
            Finish(item, WAIT_TIMEOUT);
        for (WaitItem* active : m_active)
            Finish(active, WAIT_TIMEOUT);
        m_active.clear();
        return 0;
    }

    void TakePending()
    {
        {
            VSynchLock lock(&m_lock);
            ResetEvent(m_wake);
            WaitItem* item;
            while (m_pending.RemoveHead(item))
                m_active.push_back(item);
        }
        std::stable_sort(m_active.begin(), m_active.end(), [](const WaitItem* a, const WaitItem* b) {
            if (a->noTimeout != b->noTimeout)
                return !a->noTimeout;
            return !a->noTimeout && a->deadline < b->deadline;
        });
    }

    void ExpireDue()
    {
        const ULONG64 now = FileTimeNow();
        while (!m_active.empty() && !m_active.front()->noTimeout && m_active.front()->deadline <= now)
        {
            WaitItem* item = m_active.front();
            m_active.erase(m_active.begin());
            Finish(item, WAIT_TIMEOUT);
        }
    }

    // A wait that fails as a whole names no handle: each handle is tried alone, and one that cannot be waited on
    // any more (closed while waited on) is answered with the failure and leaves the list, so the loop never spins.
    void DropFailedWaits()
    {
        for (size_t i = 0; i < m_active.size();)
        {
            if (WaitForSingleObject(m_active[i]->handle, 0) == WAIT_FAILED)
            {
                WaitItem* item = m_active[i];
                m_active.erase(m_active.begin() + i);
                Finish(item, WAIT_FAILED);
            }
            else
                ++i;
        }
    }

    IThread* m_thread;
    VCriticalSection m_lock;
    VList<WaitItem*> m_pending;
    std::vector<WaitItem*> m_active;
    HANDLE m_wake;
    bool m_stop;
};

VThreadPool::VThreadPool(DWORD workerCount)
    : m_port(nullptr), m_errorSink(nullptr), m_workers(0), m_schedulers(0), m_schedulersLock(new VCriticalSection),
      m_stopping(false), m_stopped(false), m_idleStackRelease(kDefaultIdleStackRelease)
{
    for (DWORD i = 0; i < workerCount; ++i)
        m_workers.Add(nullptr);
}

VThreadPool::~VThreadPool()
{
    for (size_t i = 0; i < m_workers.GetCount(); ++i)
        if (m_workers[i] != nullptr)
            m_workers[i]->Release();
    for (size_t i = 0; i < m_schedulers.GetCount(); ++i)
        delete m_schedulers[i];
    if (m_port != nullptr)
    {
        DropQueuedWork();
        CloseHandle(m_port);
    }
    if (m_errorSink != nullptr)
        m_errorSink->Release();
    m_schedulersLock->Release();
}

bool VThreadPool::Start()
{
    // A pool that was stopped starts again (a service stopped and started at the emulator) on a port of its own:
    // what the earlier run left queued belongs to objects that have gone.
    if (m_port != nullptr)
    {
        DropQueuedWork();
        CloseHandle(m_port);
    }
    m_stopping = false;
    m_stopped = false;
    m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (m_port == nullptr)
        return false;
    for (size_t i = 0; i < m_workers.GetCount(); ++i)
    {
        IThread* thread = CreateThreadObject();
        if (thread == nullptr)
            return false;
        if (!thread->Start(&VThreadPool::WorkerLoop, this, 0, 0))
        {
            thread->Release();
            return false;
        }
        m_workers[i] = thread;
    }
    return true;
}

bool VThreadPool::Dispatch(IDeferredProcedure* procedure, void* parameter)
{
    auto* request = new DispatchRequest {};
    request->procedure = procedure;
    request->parameter = parameter;
    procedure->AddRef();
    std::lock_guard<std::mutex> lock(m_dispatchLock);
    // A stopping pool refuses work: its workers are ending, and the work would wait on the port for good.
    if (m_port == nullptr || m_stopping.load() ||
        !PostQueuedCompletionStatus(m_port, 0, reinterpret_cast<ULONG_PTR>(&DispatchHandler), &request->overlapped))
    {
        procedure->Release();
        delete request;
        return false;
    }
    return true;
}

void VThreadPool::Stop(bool wait)
{
    {
        std::lock_guard<std::mutex> lock(m_dispatchLock);
        if (m_port == nullptr || m_stopping.exchange(true))
            return;
    }
    for (size_t i = 0; i < m_workers.GetCount(); ++i)
        if (m_workers[i] != nullptr)
            PostQueuedCompletionStatus(m_port, 0, reinterpret_cast<ULONG_PTR>(&WakeHandler), nullptr);
    {
        VSynchLock lock(m_schedulersLock);
        for (size_t i = 0; i < m_schedulers.GetCount(); ++i)
            m_schedulers[i]->RequestStop();
    }
    // Work queued before the stop that no worker took is released now, when every worker has ended; else when the
    // pool starts again or goes.
    if (Wait(wait ? INFINITE : 0))
        DropQueuedWork(true);
    SetErrorSink(nullptr);
}

void VThreadPool::DropQueuedWork(bool deliverIo)
{
    struct IoCompletion
    {
        CompletionHandler handler;
        DWORD error;
        DWORD bytes;
        OVERLAPPED* overlapped;
    };
    std::vector<IoCompletion> completions;
    // The port is emptied before any handler runs, so that each completion is delivered once; a handler may queue
    // more (its operation's next step, failing at once), which the next pass delivers.
    do
    {
        completions.clear();
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        for (;;)
        {
            const bool succeeded = GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, 0) != FALSE;
            if (!succeeded && overlapped == nullptr)
                break;
            if (key == reinterpret_cast<ULONG_PTR>(&DispatchHandler) && overlapped != nullptr)
            {
                auto* request = reinterpret_cast<DispatchRequest*>(overlapped);
                request->procedure->Release();
                delete request;
            }
            else if (deliverIo && key != 0 && key != reinterpret_cast<ULONG_PTR>(&WakeHandler) &&
                     overlapped != nullptr)
            {
                const DWORD error = succeeded ? DWORD{ERROR_SUCCESS} : GetLastError();
                completions.push_back({reinterpret_cast<CompletionHandler>(key), error, bytes, overlapped});
            }
            overlapped = nullptr;
        }
        for (const IoCompletion& completion : completions)
            completion.handler(completion.error, completion.bytes, completion.overlapped);
    } while (!completions.empty());
}

bool VThreadPool::Wait(DWORD milliseconds)
{
    bool failed = false;
    for (size_t i = 0; i < m_workers.GetCount(); ++i)
    {
        if (m_workers[i] == nullptr)
            continue;
        if (m_workers[i]->Wait(milliseconds))
        {
            m_workers[i]->Release();
            m_workers[i] = nullptr;
        }
        else
        {
            failed = true;
            milliseconds = 0;
        }
    }
    VSynchLock lock(m_schedulersLock);
    for (size_t i = 0; i < m_schedulers.GetCount(); ++i)
    {
        WaitScheduler* scheduler = m_schedulers[i];
        if (scheduler == nullptr)
            continue;
        // A scheduler whose thread has not ended stays, to be waited for again or destroyed with the pool.
        if (scheduler->Thread() == nullptr || scheduler->Thread()->Wait(milliseconds))
        {
            delete scheduler;
            m_schedulers[i] = nullptr;
        }
        else
        {
            failed = true;
            milliseconds = 0;
        }
    }
    if (!failed && m_stopping.load())
        m_stopped = true;
    return !failed;
}

HANDLE VThreadPool::GetCompletionPort()
{
    // What is posted once every worker has ended would never be taken: the poster is refused, as by a closed port,
    // with the invalid handle's error.
    return m_stopped.load() ? nullptr : m_port;
}

void VThreadPool::SetErrorSink(IThreadPoolErrorSink* sink)
{
    if (sink != nullptr)
        sink->AddRef();
    IThreadPoolErrorSink* old = m_errorSink;
    m_errorSink = sink;
    if (old != nullptr)
        old->Release();
}

void VThreadPool::WaitForHandle(HANDLE handle, LONG milliseconds, WaitCallback callback)
{
    const ULONG64 now = FileTimeNow();
    const bool noTimeout = milliseconds <= 0;
    const ULONG64 deadline = noTimeout ? now : now + static_cast<ULONG64>(milliseconds) * 10000u;
    VSynchLock lock(m_schedulersLock);
    for (size_t i = 0; i < m_schedulers.GetCount(); ++i)
        if (m_schedulers[i] != nullptr && m_schedulers[i]->Offer(handle, deadline, noTimeout, callback))
            return;
    auto* scheduler = new WaitScheduler;
    // A wait that no thread would ever serve (the pool stopping, or no thread to be had) is answered at once, as
    // a stopping pool answers the waits it holds.
    if (m_stopping.load() || !scheduler->Start())
    {
        delete scheduler;
        lock.Unlock();
        callback(WAIT_TIMEOUT);
        return;
    }
    m_schedulers.Add(scheduler);
    scheduler->Offer(handle, deadline, noTimeout, callback);
}

unsigned int VThreadPool::WorkerLoop(void* argument)
{
    return static_cast<VThreadPool*>(argument)->RunWorker();
}

void VThreadPool::SetIdleStackRelease(DWORD milliseconds)
{
    m_idleStackRelease.store(milliseconds);
}

unsigned int VThreadPool::RunWorker()
{
    // Whether the worker has served since it started or last gave back its stack's pages: until it serves, it
    // waits for work without a limit.
    bool served = false;
    while (!m_stopping.load())
    {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const DWORD wait = served ? m_idleStackRelease.load() : INFINITE;
        if (GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, wait))
            reinterpret_cast<CompletionHandler>(key)(ERROR_SUCCESS, bytes, overlapped);
        else
        {
            const DWORD error = GetLastError();
            if (key != 0 && overlapped != nullptr)
                reinterpret_cast<CompletionHandler>(key)(error, bytes, overlapped);
            else if (error == WAIT_TIMEOUT && wait != INFINITE)
            {
                Platform::GiveBackStackBelowCaller();
                served = false;
                continue;
            }
            else if (m_errorSink == nullptr || !m_errorSink->OnError(error))
                return 0xFFFFFFFF;
        }
        served = true;
    }
    return 0;
}
