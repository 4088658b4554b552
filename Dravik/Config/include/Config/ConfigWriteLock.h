#pragma once
// The machine-wide lock every writer of the configuration holds while it saves (the service, the control panel, the
// configuration tool, a remote save), here alone so that a program may take it without the settings record.

#include "Win32/Errors.h"
#include "Win32/Synch.h"
#include "Win32/Types.h"

inline constexpr const WCHAR kConfigWriteMutexName[] = u"Global\\{6F1C2A9E-4B7D-4E2A-9C3F-5D8B0E7A1F24}";

// The lock's named mutex, created or opened; null on failure.
inline HANDLE CreateConfigWriteMutex()
{
    return CreateMutexW(nullptr, FALSE, kConfigWriteMutexName);
}

// That lock held for a scope: made and waited for up to the time given, let go at the scope's end. When it was not
// had, the thread's last error is why; letting it go keeps the thread's last error as it was.
class ConfigWriteLock
{
public:
    explicit ConfigWriteLock(DWORD milliseconds = INFINITE)
        : m_lock(CreateConfigWriteMutex()),
          m_result(m_lock != nullptr ? WaitForSingleObject(m_lock, milliseconds) : WAIT_FAILED)
    {
    }
    ~ConfigWriteLock()
    {
        const DWORD error = GetLastError();
        if (Held())
            ReleaseMutex(m_lock);
        if (m_lock != nullptr)
            CloseHandle(m_lock);
        SetLastError(error);
    }
    ConfigWriteLock(const ConfigWriteLock&) = delete;
    ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;

    // The wait's answer: WAIT_OBJECT_0 or WAIT_ABANDONED when held, WAIT_TIMEOUT, or WAIT_FAILED (also when the
    // lock could not be made).
    DWORD Result() const { return m_result; }
    bool Held() const { return m_result != WAIT_TIMEOUT && m_result != WAIT_FAILED; }

private:
    HANDLE m_lock;
    DWORD m_result;
};
