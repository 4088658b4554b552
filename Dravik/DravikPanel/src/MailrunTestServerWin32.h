#pragma once
// The server face that the helper-process proxies ask for their pipes' completion port, answered by the control
// panel from its own I/O thread pool, so the panel can run the mail helper as the service does. It is the
// process's server face while it lives.

#include "Server/IServerWin32.h"

class MailrunTestServerWin32 final : public IServerWin32
{
public:
    MailrunTestServerWin32();
    ~MailrunTestServerWin32();
    MailrunTestServerWin32(const MailrunTestServerWin32&) = delete;
    MailrunTestServerWin32& operator=(const MailrunTestServerWin32&) = delete;

    // None: the panel's one pool serves both roles.
    VThreadPool* GetIoThreadPool() override;
    HANDLE GetIoCompletionPort() override;
    VThreadPool* GetWorkerThreadPool() override;
    // None: the panel serves no sessions.
    SessionManager* GetSessionManager() override;
};
