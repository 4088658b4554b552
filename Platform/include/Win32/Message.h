#pragma once
// Message tables and FormatMessage, and module handles. Buffers that FormatMessage allocates are freed with
// LocalFree (Win32/Memory.h).
//
// A module's messages are written in a message source (see cmake/Dravik.cmake, dravik_messages) that the build
// turns into a table compiled into the module. A table belongs to the loaded image (program or shared library)
// that holds it: its HMODULE is that image's load address, as on Windows, so a library's messages linked into a
// program are the program's messages, and linked into a plug-in are the plug-in's.
//
// FROM_SYSTEM searches the layer's table of Windows and Winsock error texts; the NTSTATUS texts belong to the
// pseudo-module that GetModuleHandleW(u"NTDLL.DLL") returns.

#include "Win32/Memory.h"
#include "Win32/Types.h"

#include <cstdarg>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

// Message id layout: severity in bits 31-30, the customer bit 29, facility in bits 27-16, code in bits 15-0.
#define STATUS_SEVERITY_SUCCESS 0x0u
#define STATUS_SEVERITY_INFORMATIONAL 0x1u
#define STATUS_SEVERITY_WARNING 0x2u
#define STATUS_SEVERITY_ERROR 0x3u
#define MESSAGE_CUSTOMER_BIT 0x20000000u
#define MESSAGE_SEVERITY(id) ((static_cast<DWORD>(id) >> 30) & 0x3u)
#define MESSAGE_FACILITY(id) ((static_cast<DWORD>(id) >> 16) & 0xFFFu)
#define MESSAGE_CODE(id) (static_cast<DWORD>(id) & 0xFFFFu)

// Module handles. A null name gives the program's own image. A name matches a loaded image by its file name
// without folder, case-insensitively, ignoring a ".dll", ".exe" or ".so" extension and a "lib" prefix, so that
// "SftpHost.dll" finds libSftpHost.so. No image matches: null, ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

// With FROM_ADDRESS, `moduleName` is an address inside the image asked for: code compiled into a program or a
// shared library finds its own image this way. Otherwise as GetModuleHandleW. Images are never counted here, so
// PIN and UNCHANGED_REFCOUNT change nothing. FALSE with ERROR_MOD_NOT_FOUND when no image matches.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

// Formats a message. The source is the format text (FROM_STRING) or the tables of the module in `source`
// (FROM_HMODULE; null is the program) and, with FROM_SYSTEM, the system table. Arguments are a va_list, or with
// ARGUMENT_ARRAY an array of DWORD_PTR passed as `arguments`. Inserts: "%n" and "%n!fmt!" with n 1-99 and a
// printf format of flags, width, precision and the sizes h, l, ll, I64, I32 for c, C, d, i, u, x, X, o, s, S;
// "%0" ends the text without a line break, "%n" with a letter n breaks the line, "%%", "%.", "%!", "%t", "%r",
// "%b" and "% " stand for the character; IGNORE_INSERTS copies the inserts as written. The low byte of the flags
// is the width: 0 keeps the text's line breaks, any other width (MAX_WIDTH_MASK) turns each line break of the
// text into a space; unlike Windows, this layer never wraps lines at a smaller width.
// Returns the characters stored, terminator excluded, or 0 with the last error: ERROR_MR_MID_NOT_FOUND (317)
// for an id no table holds, ERROR_RESOURCE_TYPE_NOT_FOUND (1813) for a module with no message table,
// ERROR_INVALID_PARAMETER (87) for a malformed insert, missing arguments or a null string argument (where
// Windows would print "(null)": a caller's array of strings padded with nulls then fails on an insert beyond
// its strings instead of reading past them), ERROR_INSUFFICIENT_BUFFER for a short buffer, ERROR_SUCCESS when
// the text formats to nothing. The narrow form returns UTF-8; its "%s" inserts are narrow.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* arguments);
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);

// One entry of a compiled message table: the id and its text, with the line breaks of the message source.
struct DRAVIK_MESSAGE_ENTRY
{
    DWORD Id;
    LPCWSTR Text;
};

// A compiled message table; the generated source of a message file defines one and registers it when the
// image that holds it is loaded.
struct DRAVIK_MESSAGE_TABLE
{
    const DRAVIK_MESSAGE_ENTRY* Entries;  // sorted by id
    SIZE_T Count;
};

// Adds a table to the messages of the image that holds the table. Called by generated sources at start-up.
void DravikRegisterMessageTable(const DRAVIK_MESSAGE_TABLE* table);
// Removes a table again when its image is unloaded.
void DravikUnregisterMessageTable(const DRAVIK_MESSAGE_TABLE* table);
