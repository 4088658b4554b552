/*
 * Trims white space in place from zero-terminated text and tests for blank remainders, with one
 * template per task for both character widths; the IsSpace overload picks the UTF-16 or the C
 * locale rule.
 */
#include "Core/VTrim.h"

#include "Win32/Text.h"

#include <cctype>
#include <cstring>
#include <string>

namespace
{
bool IsSpace(WCHAR c)
{
    return IsUtf16Space(c);
}

bool IsSpace(char c)
{
    // isspace accepts only unsigned char values or EOF, so a negative char has to be converted
    // first.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

template <typename C>
size_t TrimRight(C* text)
{
    size_t length = std::char_traits<C>::length(text);
    while (length > 0 && IsSpace(text[length - 1]))
        --length;
    text[length] = 0;
    return length;
}

template <typename C>
size_t TrimLeft(C* text)
{
    const size_t length = std::char_traits<C>::length(text);
    size_t start = 0;
    while (start < length && IsSpace(text[start]))
        ++start;
    // The ranges can overlap, hence memmove. The extra character is the terminator: "  ab" moves
    // three characters and returns 2.
    std::memmove(text, text + start, (length - start + 1) * sizeof(C));
    return length - start;
}

// An index at or past the end gives true, since nothing but blanks follows it.
template <typename C>
bool IsBlank(const C* text, size_t index)
{
    const size_t length = std::char_traits<C>::length(text);
    for (size_t i = index; i < length; ++i)
    {
        if (!IsSpace(text[i]))
            return false;
    }
    return true;
}
}

size_t VTrimRight(WCHAR* text)
{
    return TrimRight(text);
}

size_t VTrimRight(char* text)
{
    return TrimRight(text);
}

size_t VTrimLeft(WCHAR* text)
{
    return TrimLeft(text);
}

size_t VTrimLeft(char* text)
{
    return TrimLeft(text);
}

bool VIsBlank(const WCHAR* text, size_t index)
{
    return IsBlank(text, index);
}

bool VIsBlank(const char* text, size_t index)
{
    return IsBlank(text, index);
}
