#pragma once
// Library threads. Each runs its routine inside the multithreaded COM apartment; the routine's result is the
// thread's exit code.

#include "Core/VUnknown.h"

#include "Win32/Unknown.h"

using ThreadRoutine = unsigned int (*)(void* argument);

struct IThread : public IUnknown
{
    // Starts the routine on a new thread; flags as CreateThread's (CREATE_SUSPENDED). False with the last error
    // set when no thread could be made.
    virtual bool Start(ThreadRoutine routine, void* argument, unsigned int flags, unsigned int stackSize) = 0;
    // True when the thread has ended within the time-out (milliseconds).
    virtual bool Wait(DWORD milliseconds) = 0;
    virtual DWORD GetThreadId() = 0;
    virtual HANDLE GetHandle() = 0;
};

class VThread : public VUnknown<IThread>
{
public:
    VThread();
    // Closes the handle (keeping the caller's last error) but neither stops nor waits for the thread.
    ~VThread() override;

    bool Start(ThreadRoutine routine, void* argument, unsigned int flags, unsigned int stackSize) override;
    bool Wait(DWORD milliseconds) override;
    DWORD GetThreadId() override;
    HANDLE GetHandle() override;

private:
    HANDLE m_handle;
    DWORD m_threadId;
    ThreadRoutine m_routine;
    void* m_argument;
};
