#pragma once
// The kernel-object base of every handle the layer hands out. Facilities of the layer derive from it.

#include "Win32/Types.h"

#include <atomic>

namespace Platform
{
void SetInvalidHandleError();

class KernelObject
{
public:
    KernelObject();
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    void AddRef();
    void Release();
    // AddRef unless the object is already on its way out.
    bool TryAddRef();

    // The descriptor that becomes readable when the object may be signalled; -1 for objects that cannot be
    // waited on.
    virtual int WaitDescriptor() const;
    // Takes the signal if the object is signalled (consuming it for auto-reset objects); false otherwise.
    virtual bool TryAcquire();
    // Asked right after a successful TryAcquire: true when what was acquired was abandoned by its last owner (a
    // mutex whose owning process ended without releasing it). Answers once.
    virtual bool TakeAbandoned();
    // The descriptor that reads and writes go to (files, pipes, standard streams); -1 for objects without one.
    virtual int IoDescriptor() const;

    // The object behind a handle, with a reference the caller must Release; nullptr (and ERROR_INVALID_HANDLE)
    // when the handle is not a live object of the layer.
    static KernelObject* FromHandle(HANDLE handle);
    template <typename T>
    static T* FromHandleAs(HANDLE handle);
    // Registers a new object (its one reference becomes the handle's) and returns its handle.
    static HANDLE MakeHandle(KernelObject* object);

protected:
    virtual ~KernelObject();

private:
    std::atomic<long> m_refs {1};
};

template <typename T>
T* KernelObject::FromHandleAs(HANDLE handle)
{
    KernelObject* object = FromHandle(handle);
    if (object == nullptr)
        return nullptr;
    if (T* typed = dynamic_cast<T*>(object))
        return typed;
    object->Release();
    SetInvalidHandleError();
    return nullptr;
}

// Drops the reference taken by FromHandle at scope exit.
template <typename T>
class ObjectRef
{
public:
    explicit ObjectRef(T* object) : m_object(object) {}
    ~ObjectRef()
    {
        if (m_object != nullptr)
            m_object->Release();
    }
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    T* operator->() const { return m_object; }
    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object;
};

// Waits until any of the objects can be acquired; returns WAIT_OBJECT_0 or WAIT_ABANDONED_0 plus its index,
// WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForObjects(KernelObject* const* objects, DWORD count, DWORD milliseconds);
}
