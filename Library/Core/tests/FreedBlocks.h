#pragma once
// A test seam on the string blocks: replaces their deallocator while it lives.

#include "StringCore.h"

#include <cstdlib>
#include <vector>

// Records, for every block the strings free, whether all its bytes were zero at that moment.
struct FreedBlocks
{
    static inline std::vector<bool> wiped;

    static void Deallocate(void* memory)
    {
        const auto* block = static_cast<const Str::StringData*>(memory);
        const size_t size = sizeof(Str::StringData) + block->capacity;
        bool zero = true;
        for (size_t i = 0; i < size; ++i)
            zero = zero && static_cast<const unsigned char*>(memory)[i] == 0;
        wiped.push_back(zero);
        std::free(memory);
    }

    FreedBlocks()
    {
        wiped.clear();
        Str::g_blockDeallocator = Deallocate;
    }

    ~FreedBlocks()
    {
        Str::g_blockDeallocator = std::free;
    }
};

