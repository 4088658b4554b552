#pragma once
// Kernel objects behind handles: events, mutexes, semaphores and threads, the waits on them, sleeping and tick
// counts. Every handle of the layer is one reference-counted kernel object; CloseHandle drops the caller's
// reference. A waitable object is backed by a Linux descriptor (eventfd, pidfd, timerfd) that poll(2) watches.

#include "Win32/Types.h"

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define STILL_ACTIVE 259u

#define SYNCHRONIZE 0x00100000u
#define EVENT_ALL_ACCESS 0x1F0003u
#define EVENT_MODIFY_STATE 0x0002u
#define MUTEX_ALL_ACCESS 0x1F0001u
#define SEMAPHORE_ALL_ACCESS 0x1F0003u
#define THREAD_ALL_ACCESS 0x1FFFFFu
#define CREATE_SUSPENDED 0x00000004u
#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

struct SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

BOOL CloseHandle(HANDLE handle);
// Duplicates within this process only (the source and target process handles must be GetCurrentProcess()).
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, PHANDLE target, DWORD access,
                     BOOL inherit, DWORD options);

// Names are accepted for events and semaphores within one process, and for mutexes across the processes of the
// machine: a second create of the same name opens the existing object and sets ERROR_ALREADY_EXISTS. A named
// mutex is a lock file in the system root's "mutex" folder, created readable and writable by its creator's account
// only (in place of the security attributes, which are not read). A name that begins with "Local\" is the calling
// account's own, as a session's names are: its lock file lies in the account's "mutex" state folder (Paths.h
// AccountStateFolder), in a folder of the account's alone, so an account that may not write the system root can
// make one, and another account's same name is another mutex. A wait on one notices another process's release
// within about 10 ms, and a mutex whose owning process ended without releasing it is acquired with WAIT_ABANDONED.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
// Opens a named mutex that this or another process has open; a name nobody has open fails with
// ERROR_FILE_NOT_FOUND. The access and inheritance arguments are not read.
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, PLONG previousCount);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// With waitAll the objects are acquired one after the other, not atomically as a set.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

void Sleep(DWORD milliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
