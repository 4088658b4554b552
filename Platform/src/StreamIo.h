#pragma once
// Overlapped reads and writes on stream descriptors: the ends of anonymous pipes and the standard streams when
// they are pipes or sockets. Each operation waits in the descriptor's queue until epoll finds the stream ready
// and completes on the handle's completion port (or through the OVERLAPPED's event without one), never inside
// the call that issued it. The caller's descriptor stays blocking: a child may share it as a standard stream.

#include "CompletionPort.h"

namespace Platform
{
// Whether the descriptor is a stream that the overlapped service serves (a pipe, FIFO or socket).
bool IsStreamDescriptor(int fd);

// Routes the descriptor's completions to a port; a later call replaces the target.
void AssociateStream(int fd, CompletionPort* port, ULONG_PTR key);

// Queues an overlapped read or write; answers FALSE with ERROR_IO_PENDING. A read completes with the bytes one
// read returned, or ERROR_BROKEN_PIPE once the writer has gone; a write completes when every byte is written,
// or with ERROR_NO_DATA when the reader has gone.
BOOL QueueStreamRead(int fd, LPVOID buffer, DWORD length, LPOVERLAPPED overlapped);
BOOL QueueStreamWrite(int fd, LPCVOID buffer, DWORD length, LPOVERLAPPED overlapped);

// Called before the descriptor is closed: its outstanding operations complete with ERROR_OPERATION_ABORTED.
void ForgetStream(int fd);
}
