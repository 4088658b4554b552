#include "IO/VIpcLock.h"

#include "Win32/Synch.h"

namespace
{
// The handle and the creation's error, read at once so nothing in between overwrites the error.
HANDLE CreateLockMutex(const WCHAR* name, DWORD& error)
{
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
    error = GetLastError();
    return mutex;
}
}

VIpcLock::VIpcLock(const WCHAR* name) : m_name(name), m_mutex(CreateLockMutex(name, m_createError))
{
}

VIpcLock::~VIpcLock()
{
    Unlock();
}

bool VIpcLock::Lock(DWORD milliseconds)
{
    if (!IsValid() || m_locked)
        return m_locked;
    const DWORD result = WaitForSingleObject(m_mutex.Get(), milliseconds);
    m_locked = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    return m_locked;
}

void VIpcLock::Unlock()
{
    if (m_locked)
        ReleaseMutex(m_mutex.Get());
    m_locked = false;
}
