#include "Core/HashKey.h"

std::uint32_t HashKey(const VString& key)
{
    std::uint32_t sum = 0;
    const char* text = key;
    for (size_t i = 0; i < key.GetLength(); ++i)
        sum += static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(text[i])));
    return sum;
}

std::uint32_t HashKey(const VUnicodeString& key)
{
    std::uint32_t sum = 0;
    const WCHAR* text = key;
    for (size_t i = 0; i < key.GetLength(); ++i)
        sum += text[i];
    return sum;
}
