#pragma once
// The reference-counting base of the library's interface objects. The creator owns the first reference; the Release
// that brings the count to 0 destroys the object, exactly once.

#include "Win32/Interlocked.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

template <class T>
class VUnknown : public T
{
public:
    VUnknown() : m_references(0)
    {
        InterlockedIncrement(&m_references);
    }

    VUnknown(const VUnknown&) = delete;
    VUnknown& operator=(const VUnknown&) = delete;

    // Answers for no further interface; classes that implement more override it.
    HRESULT QueryInterface(REFIID, void** object) override
    {
        if (object != nullptr)
            *object = nullptr;
        return E_NOINTERFACE;
    }

    ULONG AddRef() override
    {
        return static_cast<ULONG>(InterlockedIncrement(&m_references));
    }

    ULONG Release() override
    {
        const LONG references = InterlockedDecrement(&m_references);
        if (references > 0)
            return static_cast<ULONG>(references);
        DeleteThis();
        return 0;
    }

    virtual ~VUnknown() = default;

    virtual void DeleteThis()
    {
        delete this;
    }

private:
    LONG volatile m_references;
};
