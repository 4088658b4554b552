/*
 * Closes the handle it holds, once, and preserves the thread's last error across the CloseHandle
 * call.
 */
#include "IO/VHandle.h"

#include "Win32/Win32.h"

VHandle::VHandle(HANDLE handle) : m_handle(handle)
{
}

VHandle::~VHandle()
{
    Close();
}

void VHandle::Close()
{
    if (m_handle == nullptr || m_handle == INVALID_HANDLE_VALUE)
        return;
    const DWORD error = GetLastError();
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
    SetLastError(error);
}
