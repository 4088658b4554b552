#pragma once
// COM initialisation of a thread. This platform has no apartments: every thread behaves as a member of the
// multithreaded apartment, so initialisation only keeps the per-thread count that Windows keeps.

#include "Win32/Types.h"

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u

// S_OK for the thread's first initialisation, S_FALSE for each further one; a null reserved pointer is required
// (E_INVALIDARG otherwise). Each successful call needs its CoUninitialize.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
