#include "StringCore.h"

#include <cstdlib>
#include <strings.h>

namespace Str
{
BlockDeallocator g_blockDeallocator = std::free;

void WipeBlock(StringData* block)
{
    explicit_bzero(block, sizeof(StringData) + block->capacity);
}

// The static empty blocks start with the count 1 of their own reference, so releases never bring them to 0;
// they are constant-initialised, so every static constructor of the program may already use empty strings.
EmptyBlock<WCHAR> g_emptyWide[2] = {
    {{0, 0, g_emptyWide[0].zero, NotSensitive, 1}, {0, 0, 0, 0}},
    {{0, 0, g_emptyWide[1].zero, Sensitive, 1}, {0, 0, 0, 0}},
};
EmptyBlock<char> g_emptyNarrow[2] = {
    {{0, 0, g_emptyNarrow[0].zero, NotSensitive, 1}, {0, 0, 0, 0}},
    {{0, 0, g_emptyNarrow[1].zero, Sensitive, 1}, {0, 0, 0, 0}},
};

static_assert(offsetof(EmptyBlock<WCHAR>, zero) == sizeof(StringData));
static_assert(offsetof(EmptyBlock<char>, zero) == sizeof(StringData));
}
