#include "Core/VSynchLock.h"

VSynchLock::VSynchLock(ISynchObject* object) : m_object(object), m_held(false)
{
    m_object->AddRef();
    m_object->Lock();
    m_held = true;
}

VSynchLock::~VSynchLock()
{
    if (m_held)
        m_object->Unlock();
    m_object->Release();
}

void VSynchLock::Lock()
{
    if (m_held)
        return;
    m_object->Lock();
    m_held = true;
}

void VSynchLock::Unlock()
{
    if (!m_held)
        return;
    m_object->Unlock();
    m_held = false;
}
