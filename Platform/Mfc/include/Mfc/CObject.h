#pragma once
// The framework's root object: run-time class records (name, a maker for classes that can be made by name, the
// base class) and serialisation through an archive.

#include "Win32/Types.h"

class CArchive;
class CObject;

struct CRuntimeClass
{
    const char* m_lpszClassName;
    int m_nObjectSize;
    // Null for a class that cannot be made by name.
    CObject* (*m_pfnCreateObject)();
    CRuntimeClass* (*m_pfnGetBaseClass)();

    // A new object of the class, or null when the class cannot be made by name.
    CObject* CreateObject() const;
    bool IsDerivedFrom(const CRuntimeClass* base) const;
};

class CObject
{
public:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
    virtual ~CObject() = default;

    virtual CRuntimeClass* GetRuntimeClass() const;
    // Stores the object into the archive or loads it from there; the root object has nothing to keep.
    virtual void Serialize(CArchive& archive);
    bool IsKindOf(const CRuntimeClass* runtimeClass) const;

    static CRuntimeClass* GetThisClass();
    static CRuntimeClass classCObject;
};
