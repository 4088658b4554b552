#include "Core/VThread.h"

#include "Win32/ComInit.h"
#include "Win32/Win32.h"

#include <new>

namespace
{
// What the new thread runs. It is handed its own copy, since its VThread may be gone before the thread starts.
struct StartRecord
{
    ThreadRoutine routine;
    void* argument;
};

DWORD ThreadEntry(LPVOID parameter)
{
    const StartRecord start = *static_cast<StartRecord*>(parameter);
    delete static_cast<StartRecord*>(parameter);
    const HRESULT initialised = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const unsigned int result = start.routine(start.argument);
    if (SUCCEEDED(initialised))
        CoUninitialize();
    return result;
}
}

VThread::VThread() : m_handle(nullptr), m_threadId(0), m_routine(nullptr), m_argument(nullptr)
{
}

VThread::~VThread()
{
    if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        CloseHandle(m_handle);
        SetLastError(error);
    }
    m_handle = INVALID_HANDLE_VALUE;
}

bool VThread::Start(ThreadRoutine routine, void* argument, unsigned int flags, unsigned int stackSize)
{
    m_routine = routine;
    m_argument = argument;
    auto* start = new (std::nothrow) StartRecord{routine, argument};
    if (start == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    DWORD threadId = 0;
    HANDLE handle = CreateThread(nullptr, stackSize, ThreadEntry, start, flags, &threadId);
    if (handle == nullptr)
    {
        delete start;
        return false;
    }
    m_handle = handle;
    m_threadId = threadId;
    return true;
}

bool VThread::Wait(DWORD milliseconds)
{
    return WaitForSingleObject(m_handle, milliseconds) == WAIT_OBJECT_0;
}

DWORD VThread::GetThreadId()
{
    return m_threadId;
}

HANDLE VThread::GetHandle()
{
    return m_handle;
}
