#pragma once
// Text conversions: UTF-8 (the SSH wire, the library's text files) to and from UTF-16 (the programs' text), and
// UTF-16 to the thread's ANSI code page (consoles, text files without a byte-order mark).

#include "Core/VString.h"
#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <cstddef>

// Decodes UTF-8 into out (outCapacity 0 only counts). An incomplete sequence at the end of the input stops the
// decoding without an error, inUsed short of inLength. Throws IllegalSequence for a malformed sequence (overlong
// forms, encoded surrogates, stray continuation bytes and values above U+10FFFF included) and
// std::overflow_error("VDecodeUTF8") when the output is full before the input is consumed.
void VDecodeUTF8(WCHAR* out, size_t outCapacity, size_t* outCount, const char* in, size_t inLength, size_t* inUsed);

// The UTF-16 text of the valid prefix of the input; never throws.
VUnicodeString VConvertFromUTF8(const char* in, size_t inLength, size_t* inUsed = nullptr);

// Encodes UTF-16 as UTF-8 and returns the bytes written (outCapacity 0: the bytes needed for the whole input). A
// character that does not fit ends the output; inUsed is then the index of the first unit not consumed. Throws
// IllegalSequence for a high surrogate without its low surrogate.
size_t VEncodeUTF8(char* out, size_t outCapacity, const WCHAR* in, size_t inLength, size_t* inUsed);

// The UTF-8 bytes of the text; the empty string when it holds an unpaired high surrogate. Never throws.
VString VConvertToUTF8(const WCHAR* in, size_t inLength);

// WideCharToMultiByte into the thread's ANSI code page. Throws std::overflow_error("VConvertToLocale") when the
// output is too small; other failures return 0.
int VConvertToLocale(char* out, int outCapacity, const WCHAR* in, int inLength);

// Called after MultiByteToWideChar returned 0: throws std::overflow_error("VConvertToLocale") when the output was
// too small, else returns its argument.
int VCheckLocaleConversion(int result);
