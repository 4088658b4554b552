#pragma once
// Processes: creation (also for another account), the process handle, exit codes, the Windows command-line
// splitter and anonymous pipes.
//
// A command line is split by the Windows argv rules and its first word is executed directly: no shell ever sees
// it. A child receives its three standard streams and nothing else. A process handle is a pidfd: waitable, and
// the exit code of a child is read from it; a child killed by signal n reports 128 + n, one ended by
// TerminateProcess the code given there.

#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Types.h"

#include <string>
#include <string_view>

#define DEBUG_PROCESS 0x00000001u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u
#define SW_HIDE 0
#define SW_SHOWNORMAL 1

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_CREATE_THREAD 0x0002u
#define PROCESS_VM_OPERATION 0x0008u
#define PROCESS_VM_READ 0x0010u
#define PROCESS_VM_WRITE 0x0020u
#define PROCESS_DUP_HANDLE 0x0040u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define PROCESS_ALL_ACCESS 0x001FFFFFu

struct STARTUPINFOW
{
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION
{
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The program is the application name when given, else the command line's first word. A name with a folder
// part is used as it stands; a bare name is looked for in the folder of the running program, then in each
// PATH folder. A name ending in ".exe" that is not found is looked for once more without it. Security
// attributes and the inherit flag are accepted and ignored (only the standard streams ever reach the child).
// CREATE_NEW_CONSOLE and DETACHED_PROCESS start a new session, CREATE_NEW_PROCESS_GROUP a new process group.
// The environment block is UTF-16 with CREATE_UNICODE_ENVIRONMENT, else UTF-8; none gives the caller's.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// The same, with the token's account: the child runs with its uid, primary gid and supplementary groups, and it
// and the processes it starts belong to the token's logon (OpenProcessToken answers its logon id).
BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation);

// Opens any process of the machine by id; only the caller's own children report an exit code other than
// STILL_ACTIVE after they end.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// A process that leads its own process group is ended with the whole group.
BOOL TerminateProcess(HANDLE process, UINT exitCode);
// Not in Windows: ends every process started for the logon by CreateProcessAsUserW (with any token of it) and
// every process those started, also ones that left their session or process group, without looking at any other
// process of the machine. A process's children are forgotten when they are reaped, so each logon's processes are
// kept in a control group of their own. FALSE with ERROR_NOT_SUPPORTED where this process may make no control
// groups (no unified hierarchy, no rights on its own group, a kernel that cannot kill a group): the caller then
// has to find the logon's processes itself.
BOOL TerminateLogonProcesses(LUID logonId);
// The ids of every process of the machine; as many as fit, with the bytes filled in bytesReturned.
BOOL EnumProcesses(DWORD* processIds, DWORD size, DWORD* bytesReturned);
DWORD GetProcessId(HANDLE process);

// One block holding the pointer array and the texts; release it with free() (the layer's LocalFree).
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count);

// One argument written so that CommandLineToArgvW gives it back unchanged (not for the program's own word, which
// has simpler rules): as it stands when it is not empty and holds no blank, tab, line break or double quote; else
// in double quotes, with the backslashes before a double quote or the closing one doubled and the quote escaped.
std::u16string QuoteCommandLineArgument(std::u16string_view argument);

// Anonymous pipes on pipe2; both ends close-on-exec. The size is a hint and ignored.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);
