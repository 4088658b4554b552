#pragma once
// The storage through which customisable bars keep their state: values under key paths. A store class supplies
// every operation; the framework's classes only call them.

#include "Mfc/CObject.h"
#include "Mfc/CRect.h"
#include "Mfc/CString.h"

class CSettingsStore : public CObject
{
public:
    CRuntimeClass* GetRuntimeClass() const override;
    static CRuntimeClass* GetThisClass();
    static CRuntimeClass classCSettingsStore;

    virtual BOOL CreateKey(LPCWSTR path) = 0;
    virtual BOOL Open(LPCWSTR path) = 0;
    virtual void Close() = 0;
    virtual BOOL DeleteValue(LPCWSTR name) = 0;
    virtual BOOL DeleteKey(LPCWSTR path, BOOL admin = FALSE) = 0;

    virtual BOOL Write(LPCWSTR name, int value) = 0;
    virtual BOOL Write(LPCWSTR name, DWORD value) = 0;
    virtual BOOL Write(LPCWSTR name, LPCWSTR value) = 0;
    virtual BOOL Write(LPCWSTR name, const CRect& rect) = 0;
    virtual BOOL Write(LPCWSTR name, const BYTE* data, UINT bytes) = 0;
    virtual BOOL Write(LPCWSTR name, CObject& object) = 0;
    virtual BOOL Write(LPCWSTR name, CObject* object) = 0;

    virtual BOOL Read(LPCWSTR name, int& value) = 0;
    virtual BOOL Read(LPCWSTR name, DWORD& value) = 0;
    virtual BOOL Read(LPCWSTR name, CStringW& value) = 0;
    virtual BOOL Read(LPCWSTR name, CRect& rect) = 0;
    // The caller frees the bytes with delete[].
    virtual BOOL Read(LPCWSTR name, BYTE** data, UINT* bytes) = 0;
    virtual BOOL Read(LPCWSTR name, CObject& object) = 0;
    virtual BOOL Read(LPCWSTR name, CObject*& object) = 0;
};
