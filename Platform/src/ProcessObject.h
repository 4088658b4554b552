#pragma once
// The kernel object behind a process handle: the process's pidfd, signalled when it has ended. The launcher makes
// one for each process it starts; OpenProcess makes one for a running process.

#include "KernelObject.h"

#include <mutex>
#include <sys/types.h>

namespace Platform
{
class ProcessObject : public KernelObject
{
public:
    // Takes ownership of the pidfd.
    ProcessObject(pid_t pid, int pidfd);
    // A new object for a running process; nullptr with the last error set when there is none.
    static ProcessObject* Open(pid_t pid);

    int WaitDescriptor() const override { return m_pidfd; }
    bool TryAcquire() override;
    // STILL_ACTIVE while it runs.
    DWORD ExitCode();
    bool Terminate(UINT exitCode);
    pid_t Pid() const { return m_pid; }

protected:
    ~ProcessObject() override;

private:
    // Collects the status once the process has ended; the caller holds the lock.
    bool Reap();

    pid_t m_pid;
    int m_pidfd;
    std::mutex m_lock;
    bool m_ended = false;
    DWORD m_exitCode = 0;
};
}
