#pragma once
// I/O completion ports and the OVERLAPPED record of asynchronous operations.
//
// A port is a queue of completion packets that worker threads wait on. Handles are associated with a port by
// CreateIoCompletionPort; every overlapped operation on such a handle ends with one packet on the port, also when
// it completed at once. Differences from Windows: the concurrency value is accepted and not enforced; closing the
// port's handle does not wake its waiters (the owner posts one packet per waiter first); a thread waiting in
// GetQueuedCompletionStatus may first carry out pending socket work of the layer before it returns a packet;
// the first packet that a thread posts while handling one it took from the same port may be left for that
// thread's next call, and is taken by another waiter within about a millisecond when that call does not come;
// the layer keeps the Win32 error of a finished operation in Internal, its byte count in InternalHigh and its
// receive flags in Offset.

#include "Win32/Errors.h"
#include "Win32/Overlapped.h"
#include "Win32/Types.h"

using PULONG_PTR = ULONG_PTR*;

#define HasOverlappedIoCompleted(ov) ((ov)->Internal != ERROR_IO_PENDING)

// With fileHandle INVALID_HANDLE_VALUE and no existing port: a new port. Otherwise associates the handle (a
// socket of this layer, or another handle type that supports it) with existingPort and the key, and returns the
// port.
HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey,
                              DWORD numberOfConcurrentThreads);

// FALSE with *overlapped set: the dequeued operation failed and GetLastError is its error. FALSE with *overlapped
// null: no packet (WAIT_TIMEOUT) or the port itself failed.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytesTransferred, PULONG_PTR completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds);

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytesTransferred, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped);
