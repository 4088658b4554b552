#pragma once
// Unhandled exceptions and crash dumps.
//
// A fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) is an unhandled exception: the filter set with
// SetUnhandledExceptionFilter runs on an alternate stack inside the signal handler, with the exception record
// and the faulting thread's context. Unless it answers EXCEPTION_CONTINUE_EXECUTION the process then ends by the
// same signal, as it would have without a filter. RaiseException reaches the same filter and then ends the process
// with SIGABRT (there are no frame-based handlers on this platform). The process ends by SIGALRM should the filter
// not return within two minutes.
//
// MiniDumpWriteDump writes an ELF core file of the process (every thread's registers, every readable mapping),
// which gdb reads with the program; the MINIDUMP_TYPE is accepted and the whole memory is always written. With
// exception information the faulting thread's registers are those of its context, so the dump shows the fault.
// Only x86-64 is supported.

#include "Win32/Types.h"

#define EXCEPTION_NONCONTINUABLE 0x1u
#define EXCEPTION_MAXIMUM_PARAMETERS 15

#define EXCEPTION_ACCESS_VIOLATION 0xC0000005u
#define EXCEPTION_IN_PAGE_ERROR 0xC0000006u
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001Du
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094u
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

struct EXCEPTION_RECORD
{
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;

// The thread context is the signal handler's ucontext_t; its layout is the layer's business.
struct CONTEXT;
using PCONTEXT = CONTEXT*;

struct EXCEPTION_POINTERS
{
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;
using LPEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* exceptionInfo);

// Returns the previous filter.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// This layer's own, for a filter, which runs after a fault and so may not allocate: the process that a filter
// starts is prepared in advance. PrepareFaultProcessW reads the program (as CreateProcessW finds it) and the
// command line's arguments now; the words made of plain ASCII characters (no quote, no backslash) are read again
// from the same command-line buffer when the process starts, so the caller may write into them in place (a blank
// written into a word ends it there; a word never grows). The first preparation of a process holds. RunFaultProcess starts the prepared process
// with this process's environment, folder and standard streams, allows it alone to trace this process (where
// Yama restricts ptrace) and waits for it to end; FALSE, with the last error untouched, when nothing is prepared
// or the process could not be started.
BOOL PrepareFaultProcessW(LPCWSTR applicationName, LPWSTR commandLine);
BOOL RunFaultProcess();
[[noreturn]] void RaiseException(DWORD exceptionCode, DWORD exceptionFlags, DWORD numberOfArguments,
                                 const ULONG_PTR* arguments);

enum MINIDUMP_TYPE : DWORD
{
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
    MiniDumpWithUnloadedModules = 0x00000020,
    MiniDumpWithProcessThreadData = 0x00000100,
    MiniDumpWithFullMemoryInfo = 0x00000800,
    MiniDumpWithThreadInfo = 0x00001000,
    MiniDumpWithTokenInformation = 0x00040000,
};

struct MINIDUMP_EXCEPTION_INFORMATION
{
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers;
};
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION*;
using PMINIDUMP_USER_STREAM_INFORMATION = void*;
using PMINIDUMP_CALLBACK_INFORMATION = void*;

// The process is named by its id (the handle only has to be a process handle); the file handle is written from
// its current position. The process is stopped while its memory is read. User streams and callbacks are not
// supported and must be null. Fails with the error of the first step that failed (ptrace refused: 5).
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam);
