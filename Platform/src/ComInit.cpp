/*
 * Counts COM initialisations per thread: the first returns S_OK, nested ones S_FALSE, and the
 * count stops at zero.
 */
#include "Win32/ComInit.h"

namespace
{
thread_local unsigned t_initialisations = 0;
}

HRESULT CoInitializeEx(LPVOID reserved, DWORD)
{
    if (reserved != nullptr)
        return E_INVALIDARG;
    return t_initialisations++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    if (t_initialisations > 0)
        --t_initialisations;
}
