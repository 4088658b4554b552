#include "IO/VConsoleWrite.h"

#include "Core/VUnicodeString.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <algorithm>
#include <cstdarg>
#include <string>

namespace
{
void WriteFormatted(DWORD stream, const WCHAR* format, va_list arguments)
{
    VUnicodeString text;
    text.FormatV(format, arguments);
    VWriteConsoleText(GetStdHandle(stream), text, static_cast<DWORD>(text.GetLength()));
}
}

DWORD VWriteConsoleText(HANDLE handle, const WCHAR* text, DWORD count)
{
    if (GetFileType(handle) == FILE_TYPE_CHAR)
    {
        // A console refuses pieces that are too large with ERROR_NOT_ENOUGH_MEMORY: halve until one fits.
        DWORD piece = count;
        DWORD position = 0;
        while (position < count)
        {
            DWORD written = 0;
            if (WriteConsoleW(handle, text + position, std::min(piece, count - position), &written, nullptr))
            {
                position += written;
                continue;
            }
            if (GetLastError() != ERROR_NOT_ENOUGH_MEMORY || piece / 2 < 2)
                break;
            piece /= 2;
        }
        return position;
    }
    const int length = WideCharToMultiByte(CP_THREAD_ACP, 0, text, static_cast<int>(count), nullptr, 0, nullptr,
                                           nullptr);
    if (length <= 0)
        return 0;
    std::string bytes(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, text, static_cast<int>(count), bytes.data(), length, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(handle, bytes.data(), static_cast<DWORD>(length), &written, nullptr);
    return static_cast<DWORD>(length);
}

void VConsoleWrite(const WCHAR* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteFormatted(STD_OUTPUT_HANDLE, format, arguments);
    va_end(arguments);
}

void VConsoleWriteError(const WCHAR* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteFormatted(STD_ERROR_HANDLE, format, arguments);
    va_end(arguments);
}
