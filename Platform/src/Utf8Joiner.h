#pragma once
// A stream of UTF-8 text read in pieces, handed on in whole characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace Platform
{
// A character split between two reads waits for its rest; a byte that starts or continues no character (a stray
// continuation byte, a lead byte whose character breaks off, an overlong or out-of-range form) stands as one
// U+FFFD for each broken piece. The terminal's own decoder, given a character in two writes, loses it or shows a
// replacement for it, and a broken character left pending there turns up as a replacement wherever the next
// text goes.
class Utf8Joiner
{
public:
    // The text to pass on: the bytes, after any waiting from the last piece, up to a character that is still
    // incomplete at their end, which waits for the next piece. Valid until the next call.
    std::string_view Take(const char* bytes, size_t length);

private:
    // The text joined with replacements, for a piece that cannot be passed on as it came.
    std::string m_text;
    std::string m_pending;
};
}
