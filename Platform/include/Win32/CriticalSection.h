#pragma once
// Critical sections: process-local locks that their owning thread may enter again, as on Windows.

#include "Win32/Types.h"

// Holds a recursive pthread mutex. Like its Windows namesake it must not be copied or moved once initialised.
struct CRITICAL_SECTION
{
    alignas(8) unsigned char Opaque[48];
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

// The spin count is accepted and ignored: the mutex spins briefly by itself before it sleeps. Always succeeds.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
