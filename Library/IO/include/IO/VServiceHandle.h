#pragma once
// The holder of one service-control-manager handle, closed when the holder goes; 0 when it holds none.

#include "Win32/Service.h"

class VServiceHandle
{
public:
    explicit VServiceHandle(SC_HANDLE handle);
    ~VServiceHandle();
    VServiceHandle(const VServiceHandle&) = delete;
    VServiceHandle& operator=(const VServiceHandle&) = delete;

    SC_HANDLE Get() const
    {
        return m_handle;
    }

private:
    SC_HANDLE m_handle;
};
