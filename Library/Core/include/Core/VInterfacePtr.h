#pragma once
// Holds one counted reference to an interface, or nothing.

#include "Core/VSynchLock.h"

template <class T>
class VInterfacePtr
{
public:
    VInterfacePtr() : m_pointer(nullptr)
    {
    }

    // Takes a reference of its own; the caller keeps the one it had.
    VInterfacePtr(T* pointer) : m_pointer(pointer)
    {
        if (m_pointer != nullptr)
            m_pointer->AddRef();
    }

    // Takes the reference while the lock that guards the pointer is held, then leaves the lock, so that the caller
    // can call out through its own reference with no lock held.
    VInterfacePtr(T* pointer, VSynchLock& lock) : VInterfacePtr(pointer)
    {
        lock.Unlock();
    }

    VInterfacePtr(const VInterfacePtr& other) : VInterfacePtr(other.m_pointer)
    {
    }

    // Takes over the caller's reference (a new object's first one), so that every path out releases it.
    static VInterfacePtr Adopt(T* pointer)
    {
        VInterfacePtr holder;
        holder.m_pointer = pointer;
        return holder;
    }

    ~VInterfacePtr()
    {
        Release();
    }

    VInterfacePtr& operator=(T* pointer)
    {
        if (pointer != nullptr)
            pointer->AddRef();
        Release();
        m_pointer = pointer;
        return *this;
    }

    VInterfacePtr& operator=(const VInterfacePtr& other)
    {
        return *this = other.m_pointer;
    }

    // The member is cleared before the interface's Release runs, so a destructor that reaches this holder again
    // finds it empty.
    void Release()
    {
        if (m_pointer != nullptr)
        {
            T* pointer = m_pointer;
            m_pointer = nullptr;
            pointer->Release();
        }
    }

    T* operator->() const
    {
        return m_pointer;
    }

    operator T*() const
    {
        return m_pointer;
    }

private:
    T* m_pointer;
};
