#pragma once
// Hexadecimal text to bytes.

#include "Win32/Types.h"

// Mode of VDecodeHex: white space before a pair of digits is skipped.
constexpr int VDecodeHexSkipSpace = 1;

// Pairs of hexadecimal digits, high half first. Returns the bytes decoded, or 0 for malformed text (an invalid
// digit, a digit without its partner, white space outside mode 1) and for a byte that does not fit the buffer.
// With a null buffer or outSize 0 the bytes are only counted.
DWORD VDecodeHex(const WCHAR* text, DWORD count, BYTE* out, DWORD outSize, int mode);
