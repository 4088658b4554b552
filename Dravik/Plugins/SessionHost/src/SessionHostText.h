#pragma once
// Text helpers of the session channel's files.

#include "Core/VUnicodeString.h"

#include <string_view>

inline std::u16string_view View(const VUnicodeString& text)
{
    return std::u16string_view(static_cast<const WCHAR*>(text), text.GetLength());
}
