#pragma once
// Local memory blocks: the allocator behind buffers that Windows functions hand out for LocalFree.

#include "Win32/Types.h"

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Only fixed blocks: the handle is the block's address.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Returns null on success, as Windows does.
HLOCAL LocalFree(HLOCAL memory);
