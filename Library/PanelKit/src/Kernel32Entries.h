#pragma once
// Functions the library takes from kernel32 by name when it runs (they are newer than the oldest system it
// serves), and the table loader behind them.

#include "IO/VReportMessageParams.h"
#include "Win32/LibraryLoader.h"

#include <span>
#include <string>

using SetProcessPreferredUILanguagesFunction = BOOL (*)(DWORD flags, LPCWSTR languages, PULONG count);
using GetProcessPreferredUILanguagesFunction = BOOL (*)(DWORD flags, PULONG count, LPWSTR buffer, PULONG size);

struct Kernel32Entries
{
    SetProcessPreferredUILanguagesFunction setProcessPreferredUILanguages = nullptr;
    GetProcessPreferredUILanguagesFunction getProcessPreferredUILanguages = nullptr;
};

// One function of a library's table: its name, and what was found under it.
struct LibraryEntry
{
    const char* name;
    FARPROC function = nullptr;
};

// Loads the library by name and finds every entry. Id 0 when all were found; 0xE104003E when the library does
// not load (a library of the wrong format is reported as one built for another machine), 0xE104003F when an
// entry is missing, after which the library is freed; both with the library's name and the system's text of the
// error. A library that loaded stays loaded, so what was found stays callable.
VReportMessageParams LoadLibraryEntries(const WCHAR* library, std::span<LibraryEntry> entries);
// Both preferred-language functions, or the failure of LoadLibraryEntries and no entries.
VReportMessageParams LoadKernel32Entries(Kernel32Entries& entries);

// Asks for "fr-CA" (a locale beginning with "fr", any case) and then "en-US" through the given functions (both
// found), and
// sets the chosen locale ("fr_CA" or "en_US") when the process's list begins as asked; false otherwise. When the
// list cannot be read back, the list asked for stands for it.
bool SetUiLanguageThrough(const Kernel32Entries& entries, const char* locale, std::string& chosen);
