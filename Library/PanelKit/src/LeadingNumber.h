#pragma once
// The number a text begins with, for texts read without complaint (a disabled control, a part of a saved
// rectangle).

#include "Mfc/CString.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

// The number the text begins with (blanks before it allowed), or 0 when there is none or it
// does not fit; for the unsigned forms a minus sign makes no number.
template <typename T>
T LeadingNumber(const CStringW& text)
{
    std::string narrow;
    for (WCHAR c : text.Text())
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    const char* begin = narrow.c_str();
    while (*begin == ' ' || *begin == '\t')
        ++begin;
    char* end = nullptr;
    errno = 0;
    if constexpr (std::numeric_limits<T>::is_signed)
    {
        const long long number = std::strtoll(begin, &end, 10);
        if (end == begin || errno == ERANGE || number < std::numeric_limits<T>::min() ||
            number > std::numeric_limits<T>::max())
            return 0;
        return static_cast<T>(number);
    }
    else
    {
        if (*begin == '-')
            return 0;
        const unsigned long long number = std::strtoull(begin, &end, 10);
        if (end == begin || errno == ERANGE || number > std::numeric_limits<T>::max())
            return 0;
        return static_cast<T>(number);
    }
}
