#pragma once
// The layer over FormatMessage through which every formatted string and every message-table text is produced.
// Each function hands back the whole text in a new[] buffer that the caller deletes with delete[], and returns its
// length in characters (terminator excluded); or it throws and hands back nothing: MessageNotFound (no message of
// that id), InvalidParameter (inserts that do not fit the arguments) or std::runtime_error("FormatMessage") for any
// other failure, an empty text included.

#include "Win32/Types.h"

#include <cstdarg>
#include <cstddef>

// Formats a format text (FORMAT_MESSAGE_FROM_STRING) with the caller's flags added; arguments may be a va_list or,
// with FORMAT_MESSAGE_ARGUMENT_ARRAY, an array of DWORD_PTR.
size_t VFormatMessage(DWORD flags, const WCHAR* format, WCHAR** out, va_list* arguments);
size_t VFormatMessage(DWORD flags, const char* format, char** out, va_list* arguments);

// Formats the message of that id: from the module's table when a module is given or the flags do not ask for
// FORMAT_MESSAGE_FROM_SYSTEM, from the system's texts otherwise.
size_t VFormatMessageId(DWORD flags, HMODULE module, DWORD messageId, WCHAR** out, va_list* arguments);

// The common tail of the calls above: copies the text FormatMessage allocated into a new[] buffer and frees it, or
// throws after the last error when the length is 0.
size_t VTakeFormattedMessage(WCHAR** out, DWORD length, WCHAR* systemBuffer);
size_t VTakeFormattedMessage(char** out, DWORD length, char* systemBuffer);
