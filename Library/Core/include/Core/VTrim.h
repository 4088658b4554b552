#pragma once
// White-space helpers on raw zero-terminated buffers, wide and narrow.

#include "Win32/Types.h"

#include <cstddef>

// Cuts trailing white space in place; returns the new length.
size_t VTrimRight(WCHAR* text);
size_t VTrimRight(char* text);
// Moves the text left over its leading white space; returns the new length.
size_t VTrimLeft(WCHAR* text);
size_t VTrimLeft(char* text);
// True when index is at or past the end of the text or everything from index on is white space.
bool VIsBlank(const WCHAR* text, size_t index);
bool VIsBlank(const char* text, size_t index);
