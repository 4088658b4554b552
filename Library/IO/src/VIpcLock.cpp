#include "IO/VIpcLock.h"

#include "Win32/Synch.h"

VIpcLock::VIpcLock(const WCHAR* name) : m_mutex(CreateMutexW(nullptr, FALSE, name)), m_creationError(GetLastError())
{
    if (m_mutex != nullptr && m_creationError != ERROR_ALREADY_EXISTS)
        m_creationError = ERROR_SUCCESS;
}

VIpcLock::~VIpcLock()
{
    if (m_locked)
        Unlock();
    if (m_mutex != nullptr)
        CloseHandle(m_mutex);
}

bool VIpcLock::Lock()
{
    if (m_mutex == nullptr)
        return false;
    const DWORD result = WaitForSingleObject(m_mutex, INFINITE);
    m_locked = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    return m_locked;
}

void VIpcLock::Unlock()
{
    if (!m_locked)
        return;
    ReleaseMutex(m_mutex);
    m_locked = false;
}
