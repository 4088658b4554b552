#pragma once
// Process handles for waiting on a process and reading its exit code, on a pidfd. A process handle is signalled
// when the process has ended. The exit code of a process killed by a signal is 128 plus the signal number; a
// process that is not a child of this one ends with exit code 0, since Linux tells its status to the parent only.

#include "Win32/Synch.h"
#include "Win32/Types.h"

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x1FFFFFu

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL TerminateProcess(HANDLE process, UINT exitCode);
