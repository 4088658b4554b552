#include "Config/SettingsTransaction.h"

#include "Win32/Errors.h"
#include "Win32/RegistryTransaction.h"

namespace
{
bool Begin(const ConfigWriteLock& lock)
{
    if (!lock.Held())
        return false;
    const LSTATUS begun = Platform::BeginRegistryTransaction(HKEY_LOCAL_MACHINE);
    if (begun == ERROR_SUCCESS)
        return true;
    SetLastError(static_cast<DWORD>(begun));
    return false;
}
} // namespace

SettingsTransaction::SettingsTransaction() : m_begun(Begin(m_lock))
{
}

SettingsTransaction::~SettingsTransaction()
{
    if (!m_begun)
        return;
    const DWORD error = GetLastError();
    Platform::EndRegistryTransaction(false);
    SetLastError(error);
}

bool SettingsTransaction::Commit()
{
    m_begun = false;
    const LSTATUS ended = Platform::EndRegistryTransaction(true);
    if (ended == ERROR_SUCCESS)
        return true;
    SetLastError(static_cast<DWORD>(ended));
    return false;
}
