#pragma once
// The single-instance lock of the GUI programs: a named mutex shared by every process of the machine, created or
// opened (default security, not inherited, not owned at creation). The creation's outcome stays readable: whether
// it failed, and whether another process had the mutex already, which is how a second instance knows it is one.

#include "IO/VHandle.h"

#include "Core/VUnicodeString.h"
#include "Win32/Errors.h"

class VIpcLock
{
public:
    explicit VIpcLock(const WCHAR* name);
    ~VIpcLock();
    VIpcLock(const VIpcLock&) = delete;
    VIpcLock& operator=(const VIpcLock&) = delete;

    bool IsValid() const { return m_mutex.Get() != nullptr; }
    // The error of the creation: 0, ERROR_ALREADY_EXISTS, or why it failed.
    DWORD GetCreateError() const { return m_createError; }
    bool AlreadyExisted() const { return m_createError == ERROR_ALREADY_EXISTS; }
    const WCHAR* GetName() const { return m_name; }

    // Waits for the mutex (INFINITE: without limit); false on a time-out or failure.
    bool Lock(DWORD milliseconds = INFINITE);
    void Unlock();

private:
    VUnicodeString m_name;
    DWORD m_createError = 0;
    VHandle m_mutex;
    bool m_locked = false;
};
