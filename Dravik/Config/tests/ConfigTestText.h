#pragma once
// Wide text as UTF-8, so that failed comparisons print readably.

#include "Core/VString.h"
#include "Core/VUnicodeString.h"

#include <string>

inline std::string Utf8(const WCHAR* text)
{
    return std::string(static_cast<const char*>(VString(text)));
}

inline std::string Utf8(const VUnicodeString& text)
{
    return Utf8(static_cast<const WCHAR*>(text));
}
