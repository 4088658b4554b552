#pragma once
// Shared libraries loaded at run time (dlopen). A module handle is the load address of the library's image, the
// same handle GetModuleHandleW and FormatMessageW know it by. Libraries are never unloaded: FreeLibrary only
// checks the handle, so code and data of a library stay valid for the life of the process.

#include "Win32/Types.h"

using FARPROC = void (*)();

// "kernel32.dll" (any case, the extension optional) is the layer itself: the pseudo-module of the functions that
// programs take from it at run time by name (the preferred user-interface languages); it is no image.
// Otherwise the path is a Windows or Linux path to the library file. Libraries the library needs are found by its own
// run path ($ORIGIN) and the system's search rules, not by the current folder. A missing file fails with
// ERROR_MOD_NOT_FOUND; a file that is not a loadable library, or whose dependencies cannot be loaded, with
// ERROR_BAD_EXE_FORMAT.
HMODULE LoadLibraryW(LPCWSTR fileName);
// A null module is the program. A missing export fails with ERROR_PROC_NOT_FOUND; ordinals are not supported.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
