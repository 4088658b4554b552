#include "Core/VTokenPrivileges.h"

#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <cstring>
#include <exception>
#include <string>

VTokenPrivilegesRestoreError::VTokenPrivilegesRestoreError(DWORD error)
    : std::runtime_error("privilege restore failed with error " + std::to_string(error)), m_error(error)
{
}

DWORD VTokenPrivileges::SizeFor(DWORD entries)
{
    return static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + sizeof(LUID_AND_ATTRIBUTES) * entries);
}

PTOKEN_PRIVILEGES VTokenPrivileges::Allocate(DWORD entries)
{
    auto* block = reinterpret_cast<PTOKEN_PRIVILEGES>(new BYTE[SizeFor(entries)]);
    std::memset(block, 0, SizeFor(entries));
    return block;
}

VTokenPrivileges::VTokenPrivileges()
    : m_capacity(4), m_privileges(Allocate(4)), m_previous(nullptr), m_token(INVALID_HANDLE_VALUE)
{
}

VTokenPrivileges::~VTokenPrivileges() noexcept(false)
{
    DWORD failure = ERROR_SUCCESS;
    if (m_previous != nullptr && m_token != INVALID_HANDLE_VALUE &&
        !AdjustTokenPrivileges(m_token, FALSE, m_previous, SizeFor(m_previous->PrivilegeCount), nullptr, nullptr))
        failure = GetLastError();
    if (m_token != INVALID_HANDLE_VALUE)
    {
        const DWORD error = GetLastError();
        CloseHandle(m_token);
        SetLastError(error);
    }
    delete[] reinterpret_cast<BYTE*>(m_privileges);
    delete[] reinterpret_cast<BYTE*>(m_previous);
    if (failure != ERROR_SUCCESS && std::uncaught_exceptions() == 0)
        throw VTokenPrivilegesRestoreError(failure);
}

DWORD VTokenPrivileges::Add()
{
    const DWORD count = m_privileges->PrivilegeCount;
    if (count + 1 >= m_capacity)
    {
        PTOKEN_PRIVILEGES grown = Allocate(m_capacity + 4);
        std::memcpy(grown, m_privileges, SizeFor(count));
        delete[] reinterpret_cast<BYTE*>(m_privileges);
        m_privileges = grown;
        m_capacity += 4;
    }
    m_privileges->PrivilegeCount = count + 1;
    return count;
}

bool VTokenPrivileges::Enable(bool useThreadToken, bool openAsSelf)
{
    const DWORD count = m_privileges->PrivilegeCount;
    if (count == 0)
        return true;
    const DWORD access = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;
    if (m_token == INVALID_HANDLE_VALUE)
    {
        HANDLE token = nullptr;
        const BOOL opened = useThreadToken ? OpenThreadToken(GetCurrentThread(), access, openAsSelf, &token)
                                           : OpenProcessToken(GetCurrentProcess(), access, &token);
        if (!opened)
            return false;
        m_token = token;
    }
    delete[] reinterpret_cast<BYTE*>(m_previous);
    m_previous = Allocate(count);
    DWORD returned = 0;
    if (!AdjustTokenPrivileges(m_token, FALSE, m_privileges, SizeFor(count), m_previous, &returned))
    {
        delete[] reinterpret_cast<BYTE*>(m_previous);
        m_previous = nullptr;
        return false;
    }
    // A privilege the token lacks still counts as success.
    return true;
}
