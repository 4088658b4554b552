/*
 * Formats message text through FormatMessage and hands it to the caller as a new[] array. The
 * formatting functions let the system allocate a buffer and make the call through Guarded;
 * VTakeFormattedMessage then copies the text, wipes and frees that buffer, and returns the length
 * without the terminator. A length of 0 becomes an exception chosen by the thread's last error, so
 * an empty result is not returned.
 */
#include "Core/VFormatMessage.h"

#include "Core/Exceptions.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Message.h"

#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace
{
// On success the caller owns *out and releases it with delete[]. On length 0 this throws and
// leaves *out untouched.
template <typename C>
size_t Take(C** out, DWORD length, C* systemBuffer)
{
    if (length == 0)
    {
        if (systemBuffer != nullptr)
            LocalFree(systemBuffer);
        switch (GetLastError())
        {
        case ERROR_MR_MID_NOT_FOUND:
        case ERROR_RESOURCE_TYPE_NOT_FOUND:
            throw MessageNotFound();
        case ERROR_INVALID_PARAMETER:
            throw InvalidParameter();
        default:
            throw std::runtime_error("FormatMessage");
        }
    }
    // The length leaves out the terminator: for "abc" it is 3, and 4 characters are allocated.
    C* text = new C[length + 1];
    std::memcpy(text, systemBuffer, length * sizeof(C));
    text[length] = 0;
    // The text may hold a secret that a caller formatted into a sensitive string; it leaves no copy behind.
    explicit_bzero(systemBuffer, length * sizeof(C));
    LocalFree(systemBuffer);
    *out = text;
    return length;
}

// Calls FormatMessage; an exception out of it counts as a refusal of the arguments.
template <typename Call>
DWORD Guarded(Call call)
{
    try
    {
        return call();
    }
    catch (...)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}
}

size_t VTakeFormattedMessage(WCHAR** out, DWORD length, WCHAR* systemBuffer)
{
    return Take(out, length, systemBuffer);
}

size_t VTakeFormattedMessage(char** out, DWORD length, char* systemBuffer)
{
    return Take(out, length, systemBuffer);
}

size_t VFormatMessage(DWORD flags, const WCHAR* format, WCHAR** out, va_list* arguments)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system writes a pointer to this address, hence the
    // cast below. It starts null so that Take can tell whether there is something to free.
    WCHAR* buffer = nullptr;
    const DWORD length = Guarded([&] {
        return FormatMessageW(flags | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, format, 0,
                              LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&buffer), 0, arguments);
    });
    return VTakeFormattedMessage(out, length, buffer);
}

size_t VFormatMessage(DWORD flags, const char* format, char** out, va_list* arguments)
{
    char* buffer = nullptr;
    const DWORD length = Guarded([&] {
        return FormatMessageA(flags | FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, format, 0,
                              LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&buffer), 0, arguments);
    });
    return VTakeFormattedMessage(out, length, buffer);
}

size_t VFormatMessageId(DWORD flags, HMODULE module, DWORD messageId, WCHAR** out, va_list* arguments)
{
    // A system-table request without a module stays as it is. Otherwise the module's table is
    // searched, which for a null module means the running program's own; with both flags set, the
    // module comes before the system.
    if (module != nullptr || (flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0)
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
    WCHAR* buffer = nullptr;
    const DWORD length = Guarded([&] {
        return FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, module, messageId, LANG_USER_DEFAULT,
                              reinterpret_cast<LPWSTR>(&buffer), 0, arguments);
    });
    return VTakeFormattedMessage(out, length, buffer);
}
