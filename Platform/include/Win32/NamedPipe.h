#pragma once
// Named pipes on Unix-domain stream sockets. The pipe "\\.\pipe\A\B" is the socket <system root>/pipe/A/B; all
// instances that one process creates under a name share one listening socket, and each instance takes one
// client from it. The first process to create a name holds it (a lock on "<socket>.lock" beside the socket) until
// its last instance closes; a socket left behind by a process that died is replaced. The server learns each
// client's account from the socket's peer credentials and checks it against the pipe's security descriptor;
// a client the descriptor does not grant read and write is disconnected before the server sees it. Overlapped
// ConnectNamedPipe, ReadFile and WriteFile always answer ERROR_IO_PENDING and complete on the port the instance is
// associated with (or through the OVERLAPPED's event); closing or disconnecting the instance completes what is
// outstanding with ERROR_OPERATION_ABORTED. A read from a client that has gone fails with ERROR_BROKEN_PIPE, a
// write to it with ERROR_NO_DATA. CreateFileW opens "\\.\pipe\" names as a pipe's client; when the server
// takes no more clients (its socket's backlog is full) it fails at once with ERROR_PIPE_BUSY.
// Differences from Windows: only byte mode; a client that connects before ConnectNamedPipe waits in the
// socket's backlog and is then accepted normally (never ERROR_PIPE_CONNECTED); creating a name that another
// process holds fails with ERROR_ACCESS_DENIED.

#include "Win32/IoCompletion.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Types.h"

#include <string>

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#ifndef FILE_FLAG_OVERLAPPED
#define FILE_FLAG_OVERLAPPED 0x40000000u
#endif

#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u

// Message-mode pipes fail with ERROR_NOT_SUPPORTED. More instances than maxInstances fail with ERROR_PIPE_BUSY;
// a name outside "\\.\pipe\" or with an empty, "." or ".." part with ERROR_INVALID_NAME.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes);
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId);
// On a client's handle: the process that serves the pipe instance it is connected to.
BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* serverProcessId);
// Not in Windows: a time limit for each blocking ReadFile and WriteFile on a client's handle (0: none); a call
// that waits longer fails (ERROR_SEM_TIMEOUT or the nearest error of the platform).
BOOL SetNamedPipeClientTimeout(HANDLE pipe, DWORD milliseconds);
// The calling thread impersonates the connected client's account (its uid, primary gid and groups).
BOOL ImpersonateNamedPipeClient(HANDLE pipe);

// Sets the DACL of a pipe instance (SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION): on this platform the instances
// of one name share their security, and the DACL decides for every client that connects from now on, on any of
// them. Answers the error (0 on success); other objects and other parts of the descriptor give
// ERROR_NOT_SUPPORTED.
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION securityInformation,
                      PSID owner, PSID group, PACL dacl, PACL sacl);

// The Linux path of the socket behind a pipe name ("\\.\pipe\..."), for a program of this machine that is told
// where to connect (in its environment) and opens the socket itself; 0 or ERROR_INVALID_NAME.
DWORD GetNamedPipeSocketPath(LPCWSTR name, std::string& path);
