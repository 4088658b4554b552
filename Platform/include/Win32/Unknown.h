#pragma once
// The base of every interface in the COM manner: interface identity through QueryInterface and a reference count.

#include "Win32/Types.h"

struct IUnknown
{
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
