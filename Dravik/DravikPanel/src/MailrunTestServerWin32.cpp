/*
 * Publishes the object through SetServerWin32 and answers both the completion port and the worker
 * pool from GetPanelIoPool.
 */
#include "MailrunTestServerWin32.h"

#include "ServerControlPanelApp.h"

#include "IO/VThreadPool.h"

MailrunTestServerWin32::MailrunTestServerWin32()
{
    SetServerWin32(this);
}

MailrunTestServerWin32::~MailrunTestServerWin32()
{
    // Clears the registration only while it is still this object's, so another server registered
    // since stays.
    if (GetServerWin32() == this)
        SetServerWin32(nullptr);
}

VThreadPool* MailrunTestServerWin32::GetIoThreadPool()
{
    return nullptr;
}

HANDLE MailrunTestServerWin32::GetIoCompletionPort()
{
    return GetPanelIoPool()->GetCompletionPort();
}

VThreadPool* MailrunTestServerWin32::GetWorkerThreadPool()
{
    return GetPanelIoPool();
}

SessionManager* MailrunTestServerWin32::GetSessionManager()
{
    return nullptr;
}
