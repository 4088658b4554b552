#pragma once
// Worker pools on a completion port: overlapped I/O completions, deferred procedures and timed handle waits.

#include "Core/VArray.h"
#include "Core/VUnknown.h"
#include "Win32/IoCompletion.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <atomic>
#include <functional>
#include <mutex>

struct IThread;
class VCriticalSection;

// The completion key of every handle and packet on a pool's port. The OVERLAPPED is the first member of the
// issuer's own request record.
using CompletionHandler = void (*)(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

struct IDeferredProcedure : IUnknown
{
    // The result is ignored.
    virtual HRESULT Execute(void* parameter) = 0;

protected:
    ~IDeferredProcedure() = default;
};

struct IDeferredProcedureDispatcher : IUnknown
{
    virtual bool Dispatch(IDeferredProcedure* procedure, void* parameter) = 0;

protected:
    ~IDeferredProcedureDispatcher() = default;
};

struct IThreadPool : IDeferredProcedureDispatcher
{
    virtual void Stop(bool wait) = 0;
    virtual bool Start() = 0;
    virtual bool Wait(DWORD milliseconds) = 0;
    virtual HANDLE GetCompletionPort() = 0;

protected:
    ~IThreadPool() = default;
};

struct IThreadPoolErrorSink : IUnknown
{
    // True keeps the worker running, false ends it.
    virtual bool OnError(DWORD error) = 0;

protected:
    ~IThreadPoolErrorSink() = default;
};

class VThreadPool : public VUnknown<IThreadPool>
{
public:
    // The callback of a handle wait: WAIT_OBJECT_0, WAIT_TIMEOUT (also when the pool stops), or WAIT_FAILED when
    // the handle can no longer be waited on (closed while waited on).
    using WaitCallback = std::function<void(DWORD result)>;

    explicit VThreadPool(DWORD workerCount);

    bool Dispatch(IDeferredProcedure* procedure, void* parameter) override;
    void Stop(bool wait) override;
    bool Start() override;
    bool Wait(DWORD milliseconds) override;
    // Null once the pool has stopped and its workers have ended.
    HANDLE GetCompletionPort() override;

    ~VThreadPool() override;

    virtual void SetErrorSink(IThreadPoolErrorSink* sink);

    // Calls the callback once, on a wait thread of the pool, when the handle is signalled or the time-out (0 or
    // less: none) has passed.
    void WaitForHandle(HANDLE handle, LONG milliseconds, WaitCallback callback);

    // How long a worker that has served waits for more before it gives back its stack's pages below its waiting
    // frame (INFINITE: never). A thread's stack keeps every page its deepest work touched for as long as the
    // thread runs. A pool wakes the worker that began waiting last, so under a steady load a few workers serve
    // and the others sleep; a burst or a rare deep path wakes more, and each one that has served would hold its
    // deepest stack from then on: the program would grow with every worker that ever served a deep path. A
    // worker idle this long gives those pages back once and then waits without a limit: an idle pool wakes each
    // worker at most once, and a worker busy within the period does nothing more per completion.
    void SetIdleStackRelease(DWORD milliseconds);
    static constexpr DWORD kDefaultIdleStackRelease = 500;

    class WaitScheduler;

private:
    static unsigned int WorkerLoop(void* argument);
    unsigned int RunWorker();
    // Takes what is still queued on the port once no worker will: deferred procedures are released unrun. With
    // deliverIo, the completions of I/O operations go to their handlers on the calling thread, each once, and so do
    // those that the handlers queue meanwhile (an operation's next step failing at once), until none is left, so
    // that an operation's request and what it holds are released: a stop comes just after the program closed its
    // listeners and pipes, whose aborted operations are then still queued.
    // Without it they are dropped, for when their objects may be gone (a pool started again after a stop that did
    // not wait).
    void DropQueuedWork(bool deliverIo = false);

    HANDLE m_port;
    IThreadPoolErrorSink* m_errorSink;
    VArray<IThread*> m_workers;
    VArray<WaitScheduler*> m_schedulers;
    VCriticalSection* m_schedulersLock;
    // Held while work is posted and while the pool turns to stopping: no work is queued once it has.
    std::mutex m_dispatchLock;
    std::atomic<bool> m_stopping;
    // Stopping, and every worker has ended: the port is no longer handed out.
    std::atomic<bool> m_stopped;
    std::atomic<DWORD> m_idleStackRelease;
};
