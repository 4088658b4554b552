#pragma once
// The formatting step both string classes share: the format text with its inserts taken from the arguments, or
// as it stands when the inserts do not fit them.

#include "Core/Exceptions.h"
#include "Core/VFormatMessage.h"
#include "Win32/Message.h"

#include <cstdarg>
#include <exception>

namespace Str
{
// The formatted text in a block the caller frees with delete[]; false (and no block) when formatting failed.
template <typename C>
bool FormatText(const C* format, va_list arguments, C*& text, size_t& length)
{
    text = nullptr;
    length = 0;
    va_list copy;
    va_copy(copy, arguments);
    bool formatted = true;
    try
    {
        try
        {
            length = VFormatMessage(0, format, &text, &copy);
        }
        catch (const InvalidParameter&)
        {
            length = VFormatMessage(FORMAT_MESSAGE_IGNORE_INSERTS, format, &text, nullptr);
        }
    }
    catch (const std::exception&)
    {
        formatted = false;
    }
    va_end(copy);
    return formatted;
}
}
