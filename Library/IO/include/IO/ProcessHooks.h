#pragma once
// Process-wide services that each program supplies and the library calls: the service program answers them from
// its server object, a tool or a test program with its own.

struct IThread;
struct ISocket;
struct IHostnameResolver;
struct ITimerQueue;

// A new thread object (reference count 1, not started), or null when memory runs out. Every thread of the
// library's pools, wait schedulers and timer queues comes from here.
IThread* CreateThreadObject();
// A new socket on the completion port of the program's I/O pool (reference count 1, owned by the caller), or null.
ISocket* CreateCompletionPortSocket();
// The program's host-name resolver, without a reference; the caller uses it at once.
IHostnameResolver* GetHostnameResolver();
// The program's timer queue, without a reference; null when it has none.
ITimerQueue* GetProcessTimerQueue();
