/*
 * Serves local memory blocks from malloc and free, with failure reported through SetLastError.
 */
#include "Win32/Memory.h"
#include "Win32/Errors.h"

#include <cstdlib>
#include <cstring>

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    // malloc(0) may return null, which would look like failure.
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((flags & LMEM_ZEROINIT) != 0)
        std::memset(block, 0, bytes);
    return block;
}

HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}
