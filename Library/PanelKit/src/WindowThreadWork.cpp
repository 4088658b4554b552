/*
 * Queues reference-counted procedures and runs them in the order they came, outside the lock. The
 * message variant posts a wake-up to its window, and OnMessage drains the queue on the thread that
 * handles that window's messages. What is still queued at destruction runs in the base destructor,
 * after Destroy.
 */
#include "PanelKit/WindowThreadWork.h"

#include "IO/VReportMessageParams.h"
#include "Win32/Synch.h"

namespace
{
const UINT kWakeUp = WM_USER + 1;
}

void VMfcThread::Resume()
{
    ResumeThread(GetHandle());
}

VDeferredProcedureDispatcher::~VDeferredProcedureDispatcher()
{
    ExecuteQueuedProcedures();
}

bool VDeferredProcedureDispatcher::Dispatch(IDeferredProcedure* procedure, void* parameter)
{
    // The queue holds its own reference until ExecuteQueuedProcedures has run the entry, so the
    // caller may release its own at once.
    procedure->AddRef();
    m_lock.Lock();
    m_queue.push_back(Entry {procedure, parameter});
    m_lock.Unlock();
    return true;
}

bool VDeferredProcedureDispatcher::ExecuteQueuedProcedures()
{
    m_lock.Lock();
    const bool held = !m_queue.empty();
    while (!m_queue.empty())
    {
        const Entry entry = m_queue.front();
        m_queue.pop_front();
        // Unlocked during Execute, so a procedure can dispatch another; this loop then runs that
        // one too.
        m_lock.Unlock();
        entry.procedure->Execute(entry.parameter);
        entry.procedure->Release();
        m_lock.Lock();
    }
    m_lock.Unlock();
    return held;
}

VMsgDeferredProcedureDispatcher::~VMsgDeferredProcedureDispatcher()
{
    Destroy();
}

bool VMsgDeferredProcedureDispatcher::Dispatch(IDeferredProcedure* procedure, void* parameter)
{
    VDeferredProcedureDispatcher::Dispatch(procedure, parameter);
    // One wake-up on its way is enough: the window thread clears the flag before it reads the queue.
    if (!m_wakeUpPosted.exchange(true))
        PostMessageW(GetWindow(), kWakeUp, 0, 0);
    return true;
}

void VMsgDeferredProcedureDispatcher::Stop(bool)
{
    Destroy();
}

LRESULT VMsgDeferredProcedureDispatcher::OnMessage(UINT message, WPARAM, LPARAM)
{
    if (message != kWakeUp)
        return 0;
    m_wakeUpPosted = false;
    // Keeps the dispatcher alive if a procedure drops the last outside reference.
    AddRef();
    ExecuteQueuedProcedures();
    Release();
    return 0;
}

IDeferredProcedureDispatcher* CreateVMsgDeferredProcedureDispatcher(IReportMessageParams** error)
{
    auto* dispatcher = new VMsgDeferredProcedureDispatcher;
    if (dispatcher->Create())
        return dispatcher;
    if (error != nullptr)
    {
        auto* copy = new VReportMessageParams;
        // Copied before the Release below, because the message belongs to the dispatcher.
        copy->Assign(&dispatcher->GetReportMessage());
        *error = copy;
    }
    dispatcher->Release();
    return nullptr;
}
