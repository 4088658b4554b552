#pragma once
// The configuration write lock and one transaction of the machine's registry, for a save whose settings must be
// applied together with files it writes, or not at all.

#include "Config/ConfigWriteLock.h"

// The lock and the transaction, taken in that order as every writer of the configuration takes them: the registry
// writes of this thread made meanwhile are applied by Commit, or dropped when the scope ends without it, which
// keeps the thread's last error as it was.
class SettingsTransaction
{
public:
    SettingsTransaction();
    ~SettingsTransaction();
    SettingsTransaction(const SettingsTransaction&) = delete;
    SettingsTransaction& operator=(const SettingsTransaction&) = delete;

    // The lock is held and the transaction open; when not, the thread's last error says why.
    bool Begun() const { return m_begun; }
    // Applies the writes; false when they could not be applied (then none is), and the last error says why.
    bool Commit();

private:
    const ConfigWriteLock m_lock;
    bool m_begun;
};
