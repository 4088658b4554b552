#include "IO/VServiceHandle.h"

VServiceHandle::VServiceHandle(SC_HANDLE handle) : m_handle(handle)
{
}

VServiceHandle::~VServiceHandle()
{
    if (m_handle != nullptr)
        CloseServiceHandle(m_handle);
}
