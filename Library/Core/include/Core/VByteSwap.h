#pragma once
// Byte order of 32-bit values written most significant byte first.

#include <cstdint>

inline std::uint32_t VByteSwap32(std::uint32_t value)
{
    return __builtin_bswap32(value);
}
