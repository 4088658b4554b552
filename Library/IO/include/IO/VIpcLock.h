#pragma once
// A lock that processes share by name: the named mutex behind it is created or opened once, not owned, and the
// result of that creation says whether another process made it first.

#include "Win32/Errors.h"
#include "Win32/Types.h"

class VIpcLock
{
public:
    explicit VIpcLock(const WCHAR* name);
    ~VIpcLock();
    VIpcLock(const VIpcLock&) = delete;
    VIpcLock& operator=(const VIpcLock&) = delete;

    // The mutex could not be made; GetCreationError says why.
    bool IsValid() const { return m_mutex != nullptr; }
    // Another process had made the mutex already.
    bool AlreadyExisted() const { return m_creationError == ERROR_ALREADY_EXISTS; }
    DWORD GetCreationError() const { return m_creationError; }

    // Waits without a time limit.
    bool Lock();
    void Unlock();
    bool IsLocked() const { return m_locked; }

private:
    HANDLE m_mutex;
    DWORD m_creationError;
    bool m_locked = false;
};
