#pragma once
// Privileges switched on for a scope and restored when it ends.

#include "Win32/Security.h"

#include <stdexcept>

// A restore that failed: the Win32 error of AdjustTokenPrivileges.
class VTokenPrivilegesRestoreError : public std::runtime_error
{
public:
    explicit VTokenPrivilegesRestoreError(DWORD error);
    DWORD GetError() const { return m_error; }

private:
    DWORD m_error;
};

class VTokenPrivileges
{
public:
    VTokenPrivileges();
    // Restores what Enable changed. A failed restore throws VTokenPrivilegesRestoreError, except while an
    // exception is already unwinding the stack, when it is dropped so that the process is not ended.
    ~VTokenPrivileges() noexcept(false);
    VTokenPrivileges(const VTokenPrivileges&) = delete;
    VTokenPrivileges& operator=(const VTokenPrivileges&) = delete;

    // Appends an entry for the caller to fill (privilege LUID and attributes) and returns its index.
    DWORD Add();
    LUID_AND_ATTRIBUTES& operator[](DWORD index) { return m_privileges->Privileges[index]; }
    DWORD GetCount() const { return m_privileges->PrivilegeCount; }
    // Applies the list to the thread's token (useThreadToken) or the process token.
    bool Enable(bool useThreadToken, bool openAsSelf);

private:
    static PTOKEN_PRIVILEGES Allocate(DWORD entries);
    static DWORD SizeFor(DWORD entries);

    DWORD m_capacity;
    PTOKEN_PRIVILEGES m_privileges;
    PTOKEN_PRIVILEGES m_previous;
    HANDLE m_token;
};
