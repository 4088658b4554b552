#pragma once
// A lock that processes share by name: the named mutex behind it is created or opened once, not owned, and the
// result of that creation says whether another process made it first. A program that runs once per machine
// answers, through a pipe named after its lock, a later start's request to raise its window of a given title.

#include "Win32/Errors.h"
#include "Win32/Types.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class VIpcLock
{
public:
    explicit VIpcLock(const WCHAR* name);
    ~VIpcLock();
    VIpcLock(const VIpcLock&) = delete;
    VIpcLock& operator=(const VIpcLock&) = delete;

    // The mutex could not be made; GetCreationError says why.
    bool IsValid() const { return m_mutex != nullptr; }
    // Another process had made the mutex already.
    bool AlreadyExisted() const { return m_creationError == ERROR_ALREADY_EXISTS; }
    DWORD GetCreationError() const { return m_creationError; }

    // Waits without a time limit.
    bool Lock();
    void Unlock();
    bool IsLocked() const { return m_locked; }

    // Asks the process that serves raise requests for this lock to raise its window of that title; true when it
    // has such a window and raised it, false also when no process serves them.
    bool AskToRaiseWindow(const WCHAR* title) const;
    const std::u16string& GetName() const { return m_name; }

private:
    std::u16string m_name;
    HANDLE m_mutex;
    DWORD m_creationError;
    bool m_locked = false;
};

// Serves the raise requests of a lock while it lives. The raise function runs on the server's own thread and says
// whether a window of the title was raised.
class VRaiseWindowServer
{
public:
    using RaiseFunction = std::function<bool(const std::u16string& title)>;

    VRaiseWindowServer(const VIpcLock& lock, RaiseFunction raise);
    ~VRaiseWindowServer();
    VRaiseWindowServer(const VRaiseWindowServer&) = delete;
    VRaiseWindowServer& operator=(const VRaiseWindowServer&) = delete;

private:
    void Serve();

    std::u16string m_pipeName;
    RaiseFunction m_raise;
    HANDLE m_pipe;
    std::atomic<bool> m_stopping {false};
    std::thread m_thread;
};
