#pragma once
// Overlapped reads and writes on stream descriptors: the ends of anonymous pipes and the standard streams when
// they are pipes or sockets. An operation with none of its kind before it is tried at once; otherwise, or when
// the stream is not ready, it waits in the descriptor's queue until epoll finds the stream ready. Either way it
// completes on the handle's completion port (or through the OVERLAPPED's event without one), in the order the
// operations of its kind were issued. The caller's descriptor stays blocking: a child may share it as a standard
// stream.

#include "CompletionPort.h"

#include <sys/types.h>

namespace Platform
{
// Whether the descriptor is a stream that the overlapped service serves (a pipe, FIFO or socket).
bool IsStreamDescriptor(int fd);

// Routes the descriptor's completions to a port; a later call replaces the target.
void AssociateStream(int fd, CompletionPort* port, ULONG_PTR key);

// Issues an overlapped read or write. TRUE when it succeeded at once (its completion is queued all the same, as
// Windows queues it, and *bytes, when given, tells its count); else FALSE with ERROR_IO_PENDING, and the outcome,
// failures included, arrives as its completion. A read completes with the bytes one read returned, or
// ERROR_BROKEN_PIPE once the writer has gone; a write completes when every byte is written, or with ERROR_NO_DATA
// when the reader has gone.
BOOL QueueStreamRead(int fd, LPVOID buffer, DWORD length, LPDWORD bytes, LPOVERLAPPED overlapped);
BOOL QueueStreamWrite(int fd, LPCVOID buffer, DWORD length, LPDWORD bytes, LPOVERLAPPED overlapped);

// From now on an operation on the descriptor that completes at once queues no completion: its call's TRUE and byte
// count are all that tell of it (FILE_SKIP_COMPLETION_PORT_ON_SUCCESS). Operations that wait complete as before.
void SkipCompletionOnSuccess(int fd);

// write(2) to a pipe whose reader may have gone: the SIGPIPE that raises is held back on this thread and taken
// away unseen, and the call fails with EPIPE. The thread holds SIGPIPE back from then on.
ssize_t WriteWithoutSigpipe(int fd, const char* bytes, size_t count);

// Called before the descriptor is closed: its outstanding operations complete with ERROR_OPERATION_ABORTED.
void ForgetStream(int fd);
}
