#pragma once
// Holds a lock for a scope, with a reference on the lock object. The lock may be left early and taken again.

#include "Core/VCriticalSection.h"

class VSynchLock
{
public:
    explicit VSynchLock(ISynchObject* object);
    ~VSynchLock();
    VSynchLock(const VSynchLock&) = delete;
    VSynchLock& operator=(const VSynchLock&) = delete;

    // Takes the lock again after an early Unlock; a held lock is not taken twice, since the destructor leaves
    // it only once.
    void Lock();
    // Leaves the lock before the end of the scope; the destructor then does not leave it again.
    void Unlock();

private:
    ISynchObject* m_object;
    bool m_held;
};
