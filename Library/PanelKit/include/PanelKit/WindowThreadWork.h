#pragma once
// Threads of the GUI programs, and work handed to a window thread: a dispatcher whose queued procedures run on
// the thread that made it, one after the other in the order queued, woken through that thread's hidden window
// (so under the Qt loop too). Any thread may queue work.

#include "Core/VCriticalSection.h"
#include "Core/VThread.h"
#include "IO/VNotificationSink.h"
#include "IO/VThreadPool.h"

#include <atomic>
#include <deque>

class IReportMessageParams;

// The GUI programs' thread object: the library's thread, which a caller that started it suspended resumes.
class VMfcThread : public VThread
{
public:
    void Resume();
};

// A lock-protected first-in-first-out queue of deferred procedures; where they run is its owner's choice.
class VDeferredProcedureDispatcher : public IDeferredProcedureDispatcher
{
public:
    VDeferredProcedureDispatcher() = default;
    VDeferredProcedureDispatcher(const VDeferredProcedureDispatcher&) = delete;
    VDeferredProcedureDispatcher& operator=(const VDeferredProcedureDispatcher&) = delete;
    // Runs what is still queued, on the destroying thread.
    virtual ~VDeferredProcedureDispatcher();

    bool Dispatch(IDeferredProcedure* procedure, void* parameter) override;
    virtual void Stop(bool) {}
    // Runs the queue until it is empty, the lock never held while a procedure runs (so a procedure may queue
    // more, which runs in the same pass); true when it held anything.
    bool ExecuteQueuedProcedures();

private:
    struct Entry
    {
        IDeferredProcedure* procedure;
        void* parameter;
    };

    VCriticalSection m_lock;
    std::deque<Entry> m_queue;
};

class VMsgDeferredProcedureDispatcher : public VUnknown<VDeferredProcedureDispatcher>, private VNotificationSink
{
public:
    VMsgDeferredProcedureDispatcher() = default;
    ~VMsgDeferredProcedureDispatcher() override;

    bool Dispatch(IDeferredProcedure* procedure, void* parameter) override;
    // Closes the window: what is queued afterwards runs when the dispatcher is destroyed.
    void Stop(bool wait) override;

private:
    friend IDeferredProcedureDispatcher* CreateVMsgDeferredProcedureDispatcher(IReportMessageParams** error);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    std::atomic<bool> m_wakeUpPosted {false};
};

// A dispatcher of the calling thread, or null (with a copy of the reason through `error` when it is not null).
IDeferredProcedureDispatcher* CreateVMsgDeferredProcedureDispatcher(IReportMessageParams** error);
