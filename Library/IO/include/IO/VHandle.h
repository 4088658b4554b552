#pragma once
// The holder of one kernel handle, closed when the holder goes; INVALID_HANDLE_VALUE when it holds none.

#include "Win32/Types.h"

class VHandle
{
public:
    explicit VHandle(HANDLE handle = INVALID_HANDLE_VALUE);
    ~VHandle();
    VHandle(const VHandle&) = delete;
    VHandle& operator=(const VHandle&) = delete;

    // Closes a held handle without touching the thread's last error, so that the error that made the owner
    // close survives the close. Holds none afterwards.
    void Close();
    HANDLE Get() const
    {
        return m_handle;
    }

private:
    HANDLE m_handle;
};
