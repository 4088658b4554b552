/*
 * Wraps a Win32 critical section, which its owning thread may enter again as long as each Lock
 * gets its Unlock.
 */
#include "Core/VCriticalSection.h"

namespace
{
constexpr DWORD kSpinCount = 4000;
}

VCriticalSection::VCriticalSection()
{
    InitializeCriticalSectionAndSpinCount(&m_section, kSpinCount);
}

VCriticalSection::~VCriticalSection()
{
    DeleteCriticalSection(&m_section);
}

void VCriticalSection::Lock()
{
    EnterCriticalSection(&m_section);
}

void VCriticalSection::Unlock()
{
    LeaveCriticalSection(&m_section);
}
