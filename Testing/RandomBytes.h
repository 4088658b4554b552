#pragma once

#include <cstddef>
#include <random>
#include <string>

// Bytes that no compression or pattern shortens, the same for the same seed.
inline std::string RandomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}
