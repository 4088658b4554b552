#pragma once
// The process's preferred user-interface languages. Linux has no such list: the layer keeps it for the process,
// settable and readable, empty at start. Nothing in the layer reads it: Qt and the message tables keep their own
// language (English), so a program that sets it changes only what it reads back.

#include "Win32/Types.h"

#define MUI_LANGUAGE_ID 0x4u
#define MUI_LANGUAGE_NAME 0x8u

// The list is a double-zero-terminated list of language names ("fr-CA\0en-US\0\0"); a null or empty list clears
// it. Only MUI_LANGUAGE_NAME is supported here (language identifiers fail with ERROR_INVALID_PARAMETER), and a
// name must be letters, digits and inner hyphens, starting with a letter (else ERROR_INVALID_PARAMETER and the
// list is unchanged). A name given twice is kept once, where it first stands. `count` (optional) receives the
// number of languages kept.
BOOL SetProcessPreferredUILanguages(DWORD flags, LPCWSTR languages, PULONG count);
// Copies the list, double-zero-terminated, into `buffer` of `*size` characters; `*size` receives the characters
// it takes (2 for an empty list) and `*count` the number of languages. A null buffer with `*size` 0 only sizes;
// a short buffer fails with ERROR_INSUFFICIENT_BUFFER.
BOOL GetProcessPreferredUILanguages(DWORD flags, PULONG count, LPWSTR buffer, PULONG size);
