#pragma once
// Decimal number parsing. Leading white space and a sign are accepted; the unsigned forms refuse a minus sign.
// On success the value and the number of characters consumed are stored and the caller judges any trailing text;
// on failure both stay untouched.

#include "Win32/Types.h"

#include <cstddef>
#include <cstdint>

bool VStringToNumber(const WCHAR* text, std::uint16_t& value, size_t& used);
bool VStringToNumber(const char* text, std::uint16_t& value, size_t& used);
bool VStringToNumber(const WCHAR* text, std::int32_t& value, size_t& used);
// Unsigned 32-bit: DWORD and ULONG (the Windows "unsigned long" is 32 bits; here it is this overload).
bool VStringToNumber(const WCHAR* text, std::uint32_t& value, size_t& used);
bool VStringToNumber(const WCHAR* text, std::uint64_t& value, size_t& used);
