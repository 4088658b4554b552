#pragma once
// Crash dumps through a second process: a crashing program starts another copy of itself, which writes a dump of
// the crashed process into the program's folder and reports where it is. No dump code runs inside the process
// whose state is broken. The dump holds the process's whole memory (keys, passwords in flight), so it is
// readable by the account that wrote it only.

#include "IO/VReportMessageParams.h"

#include "Win32/Debug.h"
#include "Win32/Types.h"

// The switch that makes a program the dump writer of a crashed copy of itself.
inline constexpr WCHAR kCrashDumpSwitch[] = u"--create-minidump-from-crashed-process";

// Once per process: unless the "Create Dump File" policy (default 1) is 0 for the program, read under its name (the
// server's and its helpers' name is the service's), prepares the dump writer's command line and installs the
// filter; an abort reaches the filter as the exception 0xE104003B.
void InstallCrashDumpHandler(const WCHAR* programName = u"DravikSSH2");
// Starts the dump writer and waits for it; the process then ends in its usual way.
LONG CrashDumpFilter(EXCEPTION_POINTERS* pointers);
// The dump writer's side, called first by the program: false unless the second argument is the switch.
// Recognised, result is the outcome to report (error 87 for arguments that are not the program, the switch and
// three hexadecimal numbers).
bool WriteCrashDumpFromArguments(int argc, WCHAR** argv, const WCHAR* dumpFolder, VReportMessageParams& result);
// Writes "<program name without .exe>.dmp" into the folder, replacing one that is there.
void WriteCrashDump(const WCHAR* dumpFolder, const WCHAR* programName, DWORD processId, DWORD threadId,
                    ULONG_PTR exceptionPointers, VReportMessageParams& result);
