/*
 * Turns a process's pidfd into a waitable object and serves the Win32 calls that open, query and
 * kill processes. Waiting and exit-code queries both go through Reap, which polls the pidfd
 * without blocking and keeps the status it collects, since the kernel hands that out only once.
 * The lock guards the kept status, so Reap runs with it held.
 */
#include "ProcessObject.h"
#include "Win32/Errors.h"
#include "Win32/ProcessWait.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace Platform
{
ProcessObject::ProcessObject(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}

ProcessObject::~ProcessObject()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A last Reap keeps an ended child from staying a zombie; it needs the pidfd open, so the
        // close comes afterwards.
        Reap();
    }
    close(m_pidfd);
}

ProcessObject* ProcessObject::Open(pid_t pid)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
    {
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
        return nullptr;
    }
    return new ProcessObject(pid, fd);
}

bool ProcessObject::Reap()
{
    if (m_ended)
        return true;
    pollfd fd {m_pidfd, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0)
        return false;
    // WNOHANG leaves si_pid at 0 when there is nothing to collect, which is why info starts
    // zeroed. An exit status of 3 gives 3, a death by SIGKILL (9) gives 128 + 9 = 137.
    siginfo_t info {};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0)
        m_exitCode = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                : 128u + static_cast<DWORD>(info.si_status);
    m_ended = true;
    return true;
}

bool ProcessObject::TryAcquire()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return Reap();
}

DWORD ProcessObject::ExitCode()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return Reap() ? m_exitCode : STILL_ACTIVE;
}

bool ProcessObject::Terminate(UINT)
{
    if (syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) < 0)
    {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}
}

using namespace Platform;

HANDLE OpenProcess(DWORD, BOOL, DWORD processId)
{
    ProcessObject* process = ProcessObject::Open(static_cast<pid_t>(processId));
    return process != nullptr ? KernelObject::MakeHandle(process) : nullptr;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    ObjectRef<ProcessObject> object(KernelObject::FromHandleAs<ProcessObject>(process));
    if (!object || exitCode == nullptr)
        return FALSE;
    *exitCode = object->ExitCode();
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    ObjectRef<ProcessObject> object(KernelObject::FromHandleAs<ProcessObject>(process));
    return object && object->Terminate(exitCode) ? TRUE : FALSE;
}
