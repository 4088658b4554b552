#pragma once
// The library's lock interface and its one implementation, a critical section that its owning thread may enter
// again (each Lock needs its Unlock).

#include "Core/VUnknown.h"

#include "Win32/CriticalSection.h"
#include "Win32/Unknown.h"

struct ISynchObject : public IUnknown
{
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

class VCriticalSection : public VUnknown<ISynchObject>
{
public:
    VCriticalSection();
    ~VCriticalSection() override;

    void Lock() override;
    void Unlock() override;

private:
    CRITICAL_SECTION m_section;
};
