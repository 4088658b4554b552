#pragma once
// The server's service face as plug-ins see it: its two worker pools and its session manager. Not reference
// counted: holders keep the pointer for the life of the server.

#include "Win32/Types.h"

class VThreadPool;
class SessionManager;

struct IServerWin32
{
    // The I/O pool: sockets, pipes, the control pipe.
    virtual VThreadPool* GetIoThreadPool() = 0;
    virtual HANDLE GetIoCompletionPort() = 0;
    // The pool for slow work: authentication, logons, key and certificate checks, profile loads, look-ups.
    virtual VThreadPool* GetWorkerThreadPool() = 0;
    // Null before the service has started.
    virtual SessionManager* GetSessionManager() = 0;

protected:
    ~IServerWin32() = default;
};

// The process's one server, or null.
IServerWin32* GetServerWin32();
// Set by the server object while it lives, or by a program that runs helper programs without a server (the control
// panel's test mail); null clears it.
void SetServerWin32(IServerWin32* server);
