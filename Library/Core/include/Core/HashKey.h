#pragma once
// The hash of a map key: the sum of its characters with 32-bit wrap-around (narrow bytes count as signed).

#include "Core/VString.h"
#include "Core/VUnicodeString.h"

#include <cstdint>

std::uint32_t HashKey(const VString& key);
std::uint32_t HashKey(const VUnicodeString& key);
