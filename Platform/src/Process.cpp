#include "CommandLineSplit.h"
#include "ConsoleObject.h"
#include "Descriptor.h"
#include "KernelObject.h"
#include "LogonGroups.h"
#include "ProcessLaunch.h"
#include "StreamIo.h"
#include "Token.h"
#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Debug.h"
#include "Win32/Process.h"
#include "Win32/Text.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <linux/sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace Platform
{
namespace
{
int PidfdOpen(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Reaps the child behind the pidfd (and closes it) once the child has ended. A child whose last handle goes
// while it still runs, or after it was killed but before anybody asked for its end, is nobody's to wait for any
// more: one thread of the process waits on every such pidfd, so that no child is left a zombie.
void ReapWhenEnded(pid_t pid, int pidfd)
{
    siginfo_t info {};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid != 0)
    {
        ForgetProcessLogon(pid);
        close(pidfd);
        return;
    }
    static const int watch = [] {
        const int fd = epoll_create1(EPOLL_CLOEXEC);
        if (fd >= 0)
            std::thread([fd] {
                epoll_event events[16];
                for (;;)
                {
                    const int count = epoll_wait(fd, events, 16, -1);
                    for (int i = 0; i < count; ++i)
                    {
                        const int ended = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
                        siginfo_t ignored {};
                        waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(ended), &ignored, WEXITED | WNOHANG);
                        epoll_ctl(fd, EPOLL_CTL_DEL, ended, nullptr);
                        close(ended);
                        ForgetProcessLogon(static_cast<pid_t>(events[i].data.u64 >> 32));
                    }
                }
            }).detach();
        return fd;
    }();
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<std::uint64_t>(pid) << 32 | static_cast<std::uint32_t>(pidfd);
    if (watch < 0 || epoll_ctl(watch, EPOLL_CTL_ADD, pidfd, &event) != 0)
        close(pidfd);
}

// A process, watched through its pidfd. The launcher's own children are reaped here, which gives their exit
// code; other processes only tell whether they still run.
class Process : public KernelObject
{
public:
    Process(pid_t pid, int pidfd, bool child) : m_pid(pid), m_pidfd(pidfd), m_child(child) {}

    int WaitDescriptor() const override { return m_pidfd; }
    bool TryAcquire() override { return HasEnded(); }

    pid_t Pid() const { return m_pid; }

    bool HasEnded()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_ended)
            return true;
        // A process opened by id may still be our own child (forked without the launcher): reap it too, so its
        // exit code is known.
        siginfo_t info {};
        const int waited =
            waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG);
        // A child that another handle of it has reaped already tells its end as any other process does.
        if (waited == 0 || (m_child && errno != ECHILD))
        {
            if (waited == 0 && info.si_pid != 0)
            {
                ForgetProcessLogon(m_pid);
                m_ended = true;
                if (info.si_code == CLD_EXITED)
                    m_exitCode = static_cast<DWORD>(info.si_status);
                else if (m_terminated)
                    m_exitCode = m_terminateCode;
                else
                    m_exitCode = 128u + static_cast<DWORD>(info.si_status);
            }
            return m_ended;
        }
        pollfd fd {m_pidfd, POLLIN, 0};
        if (poll(&fd, 1, 0) == 1)
        {
            m_ended = true;
            m_exitCode = m_terminated ? m_terminateCode : 0;
        }
        return m_ended;
    }

    DWORD ExitCode()
    {
        return HasEnded() ? m_exitCode : STILL_ACTIVE;
    }

    bool Terminate(UINT code)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_ended)
            {
                SetLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            m_terminated = true;
            m_terminateCode = code;
        }
        // A process that leads its own group (a session's shell, started with a new console or group) takes the
        // programs it started with it.
        if (getpgid(m_pid) == m_pid)
            kill(-m_pid, SIGKILL);
        if (syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0) != 0)
        {
            SetLastErrorFromErrno();
            return false;
        }
        return true;
    }

protected:
    ~Process() override
    {
        if (m_child && !m_ended)
            ReapWhenEnded(m_pid, m_pidfd);
        else
            close(m_pidfd);
    }

private:
    const pid_t m_pid;
    const int m_pidfd;
    const bool m_child;
    std::mutex m_lock;
    bool m_ended = false;
    bool m_terminated = false;
    DWORD m_exitCode = STILL_ACTIVE;
    DWORD m_terminateCode = 0;
};

// The child's main thread: on Linux it is the process itself, so its handle waits on the same pidfd.
class ProcessThread : public KernelObject
{
public:
    explicit ProcessThread(Process* process) : m_process(process) { m_process->AddRef(); }
    int WaitDescriptor() const override { return m_process->WaitDescriptor(); }
    bool TryAcquire() override { return m_process->HasEnded(); }

protected:
    ~ProcessThread() override { m_process->Release(); }

private:
    Process* m_process;
};

std::string OwnProgramPath()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

bool EndsWithExe(const std::string& name)
{
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

// Finds the program file; 0 when found, else the Windows error.
DWORD FindProgram(const std::string& name, std::string& path)
{
    std::vector<std::string> names {name};
    if (EndsWithExe(name))
        names.push_back(name.substr(0, name.size() - 4));
    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos)
        candidates = names;
    else
    {
        std::vector<std::string> folders;
        const std::string self = OwnProgramPath();
        if (!self.empty())
            folders.push_back(self.substr(0, self.rfind('/')));
        const char* pathVariable = getenv("PATH");
        std::string list = pathVariable != nullptr ? pathVariable : "/usr/bin:/bin";
        for (size_t start = 0; start <= list.size();)
        {
            size_t end = list.find(':', start);
            if (end == std::string::npos)
                end = list.size();
            if (end > start)
                folders.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        for (const auto& folder : folders)
            for (const auto& each : names)
                candidates.push_back(folder + "/" + each);
    }
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (const auto& candidate : candidates)
    {
        struct stat st;
        if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (access(candidate.c_str(), X_OK) != 0)
        {
            error = ERROR_ACCESS_DENIED;
            continue;
        }
        path = candidate;
        return ERROR_SUCCESS;
    }
    return error;
}

struct ArgumentCollector
{
    std::vector<std::u16string> arguments;
    void Begin() { arguments.emplace_back(); }
    void Put(WCHAR c) { arguments.back().push_back(c); }
    void End() {}
};

std::vector<std::string> EnvironmentFromBlock(const void* block, bool unicode)
{
    std::vector<std::string> entries;
    if (unicode)
    {
        for (auto* p = static_cast<const WCHAR*>(block); *p != 0;)
        {
            const size_t length = lstrlenW(p);
            if (*p != u'=')
                entries.push_back(Utf16ToUtf8(std::u16string_view(p, length)));
            p += length + 1;
        }
    }
    else
    {
        for (auto* p = static_cast<const char*>(block); *p != 0;)
        {
            const size_t length = strlen(p);
            if (*p != '=')
                entries.emplace_back(p, length);
            p += length + 1;
        }
    }
    return entries;
}

// Everything the child needs, prepared before its start: the child runs in the starter's memory until its exec.
struct ChildPlan
{
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* folder;
    int streams[3];
    bool newSession;
    bool newGroup;
    int terminalStream; // the standard stream whose console terminal the child takes as its own, or -1
    int controlGroup; // the folder of the control group the child belongs to, or -1
    bool joinGroup; // set by the start: the child joins the control group itself (it did not start in it)
    bool changeIdentity;
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    size_t groupCount;
    int error; // written by the child when it fails before or in its exec: the errno of the failure
};

// The child shares the starter's memory (and its thread's errno) until its exec, and the starting thread waits
// meanwhile, so nothing of the server is copied. It makes raw system calls only: a lock that another thread held
// at the start stays held, and libc's wrappers (or anything a sanitizer puts in front of them) may take such a
// lock; instrumented code would also write the sanitizers' bookkeeping of this shared memory. Its signals stay
// blocked until every handler of the starter is gone from it, so no handler runs on the shared memory.
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))

[[noreturn]] CHILD_CODE void Fail(ChildPlan& plan)
{
    const int err = errno;
    plan.error = err != 0 ? err : EIO;
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// The kernel's own layout of a signal action (not libc's), with the one-word mask of this architecture.
struct KernelSignalAction
{
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

CHILD_CODE int RunChild(void* argument)
{
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    // Ignored signals stay ignored across exec: the child starts with every disposition at its default. Its own
    // table of them is a copy, so the starter keeps its handlers.
    const KernelSignalAction byDefault {SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig)
        syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof byDefault.mask);
    const unsigned long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    if (plan.newSession || plan.terminalStream >= 0)
        syscall(SYS_setsid);
    else if (plan.newGroup)
        syscall(SYS_setpgid, 0, 0);
    // Joined while the child still has the starter's rights; a group it cannot join leaves it where it was.
    if (plan.joinGroup)
    {
        const int list = static_cast<int>(syscall(SYS_openat, plan.controlGroup, "cgroup.procs", O_WRONLY | O_CLOEXEC));
        if (list >= 0)
        {
            syscall(SYS_write, list, "0", 1);
            syscall(SYS_close, list);
        }
    }
    // Raw system calls change this process alone, unlike glibc's wrappers, which broadcast to threads.
    if (plan.changeIdentity &&
        (syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0 ||
         syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
         syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0))
        Fail(plan);
    if (plan.folder != nullptr && syscall(SYS_chdir, plan.folder) != 0)
        Fail(plan);
    int moved[3];
    for (int i = 0; i < 3; ++i)
    {
        moved[i] = plan.streams[i] < 0 ? -1 : static_cast<int>(syscall(SYS_fcntl, plan.streams[i], F_DUPFD, 3));
        if (plan.streams[i] >= 0 && moved[i] < 0)
            Fail(plan);
    }
    // The moved copies lie above the standard streams, so never on the one they go to.
    for (int i = 0; i < 3; ++i)
        if (moved[i] >= 0 && syscall(SYS_dup3, moved[i], i, 0) < 0)
            Fail(plan);
    if (plan.terminalStream >= 0)
        syscall(SYS_ioctl, plan.terminalStream, TIOCSCTTY, 0);
    // Only the three standard streams survive.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    Fail(plan);
}

DWORD ExecError(int err)
{
    switch (err)
    {
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    default:
        return Win32ErrorFromErrno(err);
    }
}

// A blocking call on a descriptor that the pipe reactor keeps non-blocking waits here instead, at most as long as
// a socket's receive or send time limit (SetNamedPipeClientTimeout); false when that passed. On a blocking
// descriptor the call itself waited that long already.
bool WaitUntilReady(int fd, short events)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0)
        return false;
    timeval limit {};
    socklen_t length = sizeof limit;
    int milliseconds = -1;
    if (getsockopt(fd, SOL_SOCKET, events == POLLIN ? SO_RCVTIMEO : SO_SNDTIMEO, &limit, &length) == 0 &&
        (limit.tv_sec != 0 || limit.tv_usec != 0))
        milliseconds = static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
    pollfd ready {fd, events, 0};
    int result;
    while ((result = poll(&ready, 1, milliseconds)) < 0 && errno == EINTR)
    {
    }
    return result != 0;
}

int StreamFor(HANDLE handle, int nullFd)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullFd;
    ObjectRef<KernelObject> object(KernelObject::FromHandle(handle));
    return object ? object->IoDescriptor() : -1;
}

// The path of the program to start: the application name, else the command line's first word; a word with a
// folder part is a path in the Windows forms or a Linux one, any other is looked up on the search path.
DWORD ResolveProgram(LPCWSTR applicationName, const std::vector<std::u16string>& words, std::string& path)
{
    const std::u16string programWord =
        applicationName != nullptr ? std::u16string(applicationName) : words.empty() ? std::u16string() : words[0];
    std::string program = Utf16ToUtf8(programWord);
    if (programWord.find_first_of(u"\\/") != std::u16string::npos ||
        (programWord.size() >= 2 && programWord[1] == u':'))
    {
        if (const DWORD error = ToLinuxPath(programWord, program); error != ERROR_SUCCESS)
            return error;
    }
    if (program.empty())
        return ERROR_FILE_NOT_FOUND;
    return FindProgram(program, path);
}

#if defined(__x86_64__)
// clone3 for a child that shares the caller's memory: the child comes back from the system call on its own stack,
// with no frame of the caller's to return to, so it calls run(argument) from there and exits with its result
// (the C library offers no such call). The parent gets the child's pid, or the negated errno.
extern "C" long DravikCloneRun(clone_args* arguments, size_t size, int (*run)(void*), void* argument);
asm(R"(
    .pushsection .text
    .p2align 4
    .globl DravikCloneRun
    .hidden DravikCloneRun
    .type DravikCloneRun, @function
DravikCloneRun:
    mov %rcx, %r8
    mov $435, %eax
    syscall
    test %rax, %rax
    jz 1f
    ret
1:
    xor %ebp, %ebp
    and $-16, %rsp
    mov %r8, %rdi
    call *%rdx
    mov %rax, %rdi
    mov $60, %eax
    syscall
    hlt
    .size DravikCloneRun, .-DravikCloneRun
    .popsection
)");

// The child started inside its control group at once: moving a running process into a group makes the kernel wait
// for a grace period of its read-copy-update machinery (20-30 ms here) while the starting thread waits for the
// exec, where a start into the group costs what any start costs. The kernel checks the group's rights against the
// calling thread's file-system identity. -1 with errno set where this kernel (or its filter) has no such start.
pid_t CloneIntoGroup(ChildPlan& plan, unsigned char* stack, size_t size)
{
    clone_args arguments {};
    arguments.flags = CLONE_VM | CLONE_VFORK | CLONE_INTO_CGROUP;
    arguments.exit_signal = SIGCHLD;
    arguments.stack = reinterpret_cast<uintptr_t>(stack);
    arguments.stack_size = size;
    arguments.cgroup = static_cast<uint64_t>(plan.controlGroup);
    const long result = DravikCloneRun(&arguments, sizeof arguments, RunChild, &plan);
    if (result < 0)
    {
        errno = static_cast<int>(-result);
        return -1;
    }
    return static_cast<pid_t>(result);
}
#else
pid_t CloneIntoGroup(ChildPlan&, unsigned char*, size_t)
{
    errno = ENOSYS;
    return -1;
}
#endif

// Starts the child of a plan: its pid once it has exec'd, else -1 with errno set (the child's own errno when
// the exec failed). Allocates nothing, so that a fault filter may use it.
pid_t StartChild(ChildPlan& plan, void (*started)(pid_t))
{
    // The child's stack, until its exec: this thread waits meanwhile, so the frame stays untouched.
    alignas(64) unsigned char stack[16384];
    plan.error = 0;
    plan.joinGroup = false;
    // Every signal, the C library's own among them, stays blocked in the child until it has reset the handlers.
    const unsigned long all = ~0ul;
    unsigned long before = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &before, sizeof all);
    // Neither start runs fork handlers, so a parent whose allocator lock is held (a crash inside malloc, on its
    // way to the dump writer) still gets its child. A group that takes no child this way (an older kernel, a
    // group that refuses it) is joined by the child itself, as far as it can.
    pid_t pid = plan.controlGroup >= 0 ? CloneIntoGroup(plan, stack, sizeof stack) : -1;
    if (pid < 0)
    {
        plan.joinGroup = plan.controlGroup >= 0;
        pid = clone(RunChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    }
    const int cloneErrno = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, sizeof before);
    if (pid < 0)
    {
        errno = cloneErrno;
        return -1;
    }
    if (plan.error != 0)
    {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        errno = plan.error;
        return -1;
    }
    if (started != nullptr)
        started(pid);
    return pid;
}

// The process that a fault filter starts, prepared at start-up: after a fault nothing may be allocated.
struct FaultProcess
{
    // An argument that is read again from the caller's command line when the process starts.
    struct Live
    {
        size_t argument;
        size_t offset;
        size_t length;
    };

    std::string path;
    std::vector<std::string> arguments;
    std::vector<char*> argv;
    std::vector<Live> live;
    const WCHAR* commandLine = nullptr;
};

std::atomic<FaultProcess*> g_faultProcess {nullptr};

// The words after the program word that consist of plain characters only (no quote, no backslash, nothing
// beyond ASCII): the splitter keeps them as they are, so their text can be read again in place. The count stops
// at the first word with a quote, after which the words of the line and the arguments may no longer pair up.
std::vector<FaultProcess::Live> PlainWords(const WCHAR* line, const std::vector<std::string>& arguments)
{
    std::vector<FaultProcess::Live> plain;
    auto blank = [](WCHAR c) { return c == u' ' || c == u'\t'; };
    const WCHAR* p = line;
    if (*p == u'"')
    {
        for (++p; *p != 0 && *p != u'"'; ++p)
        {
        }
        if (*p == u'"')
            ++p;
    }
    else
        while (*p != 0 && !blank(*p))
            ++p;
    for (size_t argument = 1; argument < arguments.size(); ++argument)
    {
        while (blank(*p))
            ++p;
        const WCHAR* begin = p;
        bool simple = true;
        while (*p != 0 && !blank(*p))
        {
            if (*p == u'"')
                return plain;
            simple = simple && *p != u'\\' && *p < 0x80;
            ++p;
        }
        const size_t length = static_cast<size_t>(p - begin);
        if (simple && length == arguments[argument].size())
            plain.push_back({argument, static_cast<size_t>(begin - line), length});
    }
    return plain;
}

void AllowTracer(pid_t pid)
{
    // Where Yama restricts ptrace, the crashed process lets this child, and it alone, read its memory.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
}
}

DescriptorObject::~DescriptorObject()
{
    if (m_fd >= 0)
    {
        ForgetStream(m_fd);
        close(m_fd);
    }
}

BOOL DescriptorObject::Read(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    if (overlapped != nullptr)
    {
        if (bytesRead != nullptr)
            *bytesRead = 0;
        return QueueStreamRead(m_fd, buffer, bytesToRead, bytesRead, overlapped);
    }
    return StreamRead(m_fd, buffer, bytesToRead, bytesRead);
}

BOOL DescriptorObject::Write(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    if (overlapped != nullptr)
    {
        if (bytesWritten != nullptr)
            *bytesWritten = 0;
        return QueueStreamWrite(m_fd, buffer, bytesToWrite, bytesWritten, overlapped);
    }
    return StreamWrite(m_fd, buffer, bytesToWrite, bytesWritten);
}

BOOL StreamRead(int fd, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead)
{
    if (bytesRead != nullptr)
        *bytesRead = 0;
    ssize_t got;
    while ((got = read(fd, buffer, bytesToRead)) < 0 && (errno == EINTR || errno == EAGAIN))
        if (errno == EAGAIN && !WaitUntilReady(fd, POLLIN))
        {
            SetLastError(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
    if (got < 0)
    {
        SetLastError(errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    if (got == 0 && bytesToRead > 0)
    {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (bytesRead != nullptr)
        *bytesRead = static_cast<DWORD>(got);
    return TRUE;
}

BOOL StreamWrite(int fd, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten)
{
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite)
    {
        // send() keeps a vanished reader from raising SIGPIPE; plain pipes fall back to write().
        ssize_t sent = send(fd, bytes + done, bytesToWrite - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == ENOTSOCK)
            sent = WriteWithoutSigpipe(fd, bytes + done, bytesToWrite - done);
        if (sent < 0)
        {
            const int error = errno;
            if (error == EAGAIN && !WaitUntilReady(fd, POLLOUT))
            {
                SetLastError(ERROR_SEM_TIMEOUT);
                return FALSE;
            }
            if (error == EINTR || error == EAGAIN)
                continue;
            SetLastError(error == EPIPE || error == ECONNRESET ? ERROR_NO_DATA : Win32ErrorFromErrno(error));
            return FALSE;
        }
        done += static_cast<DWORD>(sent);
        if (bytesWritten != nullptr)
            *bytesWritten = done;
    }
    return TRUE;
}

int DescriptorFromHandle(HANDLE handle)
{
    ObjectRef<KernelObject> object(KernelObject::FromHandle(handle));
    if (!object)
        return -1;
    const int fd = object->IoDescriptor();
    if (fd < 0)
        SetLastError(ERROR_INVALID_HANDLE);
    return fd;
}

BOOL LaunchProcess(const LaunchIdentity* identity, LPCWSTR applicationName, LPWSTR commandLine,
                   DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                   LPPROCESS_INFORMATION processInformation)
{
    if ((commandLine == nullptr && applicationName == nullptr) || startupInfo == nullptr ||
        processInformation == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ArgumentCollector collected;
    SplitCommandLine(commandLine != nullptr ? commandLine : applicationName, collected);
    std::vector<std::string> arguments;
    for (const auto& argument : collected.arguments)
        arguments.push_back(Utf16ToUtf8(argument));
    std::string path;
    if (const DWORD error = ResolveProgram(applicationName, collected.arguments, path); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> envEntries;
    std::vector<char*> envp;
    if (environment != nullptr)
    {
        envEntries = EnvironmentFromBlock(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
        // A program started for another account works on the same machine as its starter: the same system root.
        const char* root = std::getenv("DRAVIK_SYSTEM_ROOT");
        if (identity != nullptr && root != nullptr && *root != 0 &&
            std::none_of(envEntries.begin(), envEntries.end(),
                         [](const std::string& entry) { return entry.starts_with("DRAVIK_SYSTEM_ROOT="); }))
        {
            // In its place in the block's order of names.
            const std::string entry = std::string("DRAVIK_SYSTEM_ROOT=") + root;
            envEntries.insert(std::upper_bound(envEntries.begin(), envEntries.end(), entry), entry);
        }
        for (auto& entry : envEntries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    std::string folder;
    if (currentDirectory != nullptr && *currentDirectory != 0)
        if (const DWORD error = ToLinuxPath(currentDirectory, folder); error != ERROR_SUCCESS)
        {
            SetLastError(error);
            return FALSE;
        }

    int nullFd = -1;
    ChildPlan plan {};
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = environment != nullptr ? envp.data() : environ;
    plan.folder = folder.empty() ? nullptr : folder.c_str();
    plan.newSession = (creationFlags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS)) != 0;
    plan.newGroup = (creationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
    for (int& stream : plan.streams)
        stream = -1;
    plan.terminalStream = -1;
    plan.controlGroup = identity != nullptr ? identity->controlGroup : -1;
    if (startupInfo->dwFlags & STARTF_USESTDHANDLES)
    {
        const HANDLE handles[3] = {startupInfo->hStdInput, startupInfo->hStdOutput, startupInfo->hStdError};
        for (HANDLE handle : handles)
            if ((handle == nullptr || handle == INVALID_HANDLE_VALUE) && nullFd < 0 &&
                (nullFd = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)
            {
                // Out of descriptors, say: the cause, not a stream that seems to be missing.
                SetLastErrorFromErrno();
                return FALSE;
            }
        for (int i = 0; i < 3; ++i)
        {
            plan.streams[i] = StreamFor(handles[i], nullFd);
            if (plan.terminalStream < 0 && ConsoleNeedsSession(handles[i]))
                plan.terminalStream = i;
            if (plan.streams[i] < 0)
            {
                if (nullFd >= 0)
                    close(nullFd);
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
        }
    }
    if (identity != nullptr)
    {
        // An account may always start its own processes; only a change of account needs the rights for it.
        plan.changeIdentity = geteuid() == 0 || identity->uid != geteuid() || identity->gid != getegid();
        plan.uid = identity->uid;
        plan.gid = identity->gid;
        plan.groups = identity->groups.data();
        plan.groupCount = identity->groups.size();
    }

    pid_t pid;
    int startErrno;
    {
        // The group's rights are the process's business, whoever the thread impersonates; the child takes the
        // account's identity itself.
        std::optional<ProcessFileIdentity> own;
        if (plan.controlGroup >= 0)
            own.emplace();
        pid = StartChild(plan, nullptr);
        startErrno = errno;
    }
    if (nullFd >= 0)
        close(nullFd);
    if (pid < 0)
    {
        SetLastError(ExecError(startErrno));
        return FALSE;
    }
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0)
    {
        // Without a pidfd the child cannot be watched; it runs on, reaped by nobody until the caller exits.
        SetLastErrorFromErrno();
        return FALSE;
    }
    auto* process = new Process(pid, pidfd, true);
    auto* thread = new ProcessThread(process);
    processInformation->hProcess = KernelObject::MakeHandle(process);
    processInformation->hThread = KernelObject::MakeHandle(thread);
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
}

using namespace Platform;

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation)
{
    return LaunchProcess(nullptr, applicationName, commandLine, creationFlags, environment, currentDirectory,
                         startupInfo, processInformation);
}

BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                          LPSECURITY_ATTRIBUTES, BOOL, DWORD creationFlags, LPVOID environment,
                          LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                          LPPROCESS_INFORMATION processInformation)
{
    ObjectRef<Token> account(KernelObject::FromHandleAs<Token>(token));
    if (!account)
        return FALSE;
    const LUID logon = account->LogonId();
    const LUID system = SYSTEM_LUID;
    const bool ownLogon = logon.LowPart != system.LowPart || logon.HighPart != system.HighPart;
    const LaunchIdentity identity {account->Uid(), account->Gid(), account->Groups(),
                                   ownLogon ? LogonGroupJoinDescriptor(logon) : -1};
    const BOOL launched = LaunchProcess(&identity, applicationName, commandLine, creationFlags, environment,
                                        currentDirectory, startupInfo, processInformation);
    if (identity.controlGroup >= 0)
        close(identity.controlGroup);
    if (!launched)
        return FALSE;
    RecordProcessLogon(static_cast<pid_t>(processInformation->dwProcessId), account->LogonId());
    return TRUE;
}

BOOL EnumProcesses(DWORD* processIds, DWORD size, DWORD* bytesReturned)
{
    if (processIds == nullptr || bytesReturned == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DIR* folder = opendir("/proc");
    if (folder == nullptr)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    const DWORD room = size / sizeof(DWORD);
    DWORD count = 0;
    while (const dirent* entry = readdir(folder))
    {
        char* end = nullptr;
        const unsigned long pid = strtoul(entry->d_name, &end, 10);
        if (count < room && end != entry->d_name && *end == 0)
            processIds[count++] = static_cast<DWORD>(pid);
    }
    closedir(folder);
    *bytesReturned = count * sizeof(DWORD);
    return TRUE;
}

BOOL PrepareFaultProcessW(LPCWSTR applicationName, LPWSTR commandLine)
{
    if (commandLine == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto process = std::make_unique<FaultProcess>();
    ArgumentCollector collected;
    SplitCommandLine(commandLine, collected);
    if (const DWORD error = ResolveProgram(applicationName, collected.arguments, process->path); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return FALSE;
    }
    for (const auto& argument : collected.arguments)
        process->arguments.push_back(Utf16ToUtf8(argument));
    for (auto& argument : process->arguments)
        process->argv.push_back(argument.data());
    process->argv.push_back(nullptr);
    process->live = PlainWords(commandLine, process->arguments);
    process->commandLine = commandLine;
    // Prepared once per process, like the filter that uses it; a later preparation replaces nothing.
    FaultProcess* expected = nullptr;
    if (g_faultProcess.compare_exchange_strong(expected, process.get()))
        process.release();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL RunFaultProcess()
{
    FaultProcess* process = g_faultProcess.load();
    if (process == nullptr)
        return FALSE;
    for (const FaultProcess::Live& word : process->live)
    {
        char* text = process->arguments[word.argument].data();
        size_t i = 0;
        for (; i < word.length; ++i)
        {
            const WCHAR c = process->commandLine[word.offset + i];
            if (c == u' ' || c == u'\t')
                break;
            text[i] = c < 0x80 ? static_cast<char>(c) : '?';
        }
        text[i] = 0;
    }
    ChildPlan plan {};
    plan.path = process->path.c_str();
    plan.argv = process->argv.data();
    plan.envp = environ;
    for (int& stream : plan.streams)
        stream = -1;
    plan.controlGroup = -1;
    const pid_t pid = StartChild(plan, AllowTracer);
    if (pid < 0)
        return FALSE;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    return TRUE;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId)
{
    const int pidfd = processId == 0 ? -1 : PidfdOpen(static_cast<pid_t>(processId));
    if (pidfd < 0)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return KernelObject::MakeHandle(new Process(static_cast<pid_t>(processId), pidfd, false));
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode)
{
    ObjectRef<Process> object(KernelObject::FromHandleAs<Process>(process));
    if (!object)
        return FALSE;
    if (exitCode == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = object->ExitCode();
    return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode)
{
    ObjectRef<Process> object(KernelObject::FromHandleAs<Process>(process));
    return object && object->Terminate(exitCode) ? TRUE : FALSE;
}

DWORD GetProcessId(HANDLE process)
{
    if (process == GetCurrentProcess())
        return GetCurrentProcessId();
    ObjectRef<Process> object(KernelObject::FromHandleAs<Process>(process));
    return object ? static_cast<DWORD>(object->Pid()) : 0;
}

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count)
{
    if (commandLine == nullptr || count == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ArgumentCollector collected;
    std::u16string self;
    if (*commandLine == 0)
    {
        self = Utf8ToUtf16(OwnProgramPath());
        collected.arguments.push_back(self);
    }
    else
        SplitCommandLine(commandLine, collected);
    size_t units = 0;
    for (const auto& argument : collected.arguments)
        units += argument.size() + 1;
    const size_t pointers = (collected.arguments.size() + 1) * sizeof(LPWSTR);
    auto* block = static_cast<char*>(malloc(pointers + units * sizeof(WCHAR)));
    if (block == nullptr)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + pointers);
    size_t i = 0;
    for (const auto& argument : collected.arguments)
    {
        argv[i++] = text;
        memcpy(text, argument.data(), argument.size() * sizeof(WCHAR));
        text += argument.size();
        *text++ = 0;
    }
    argv[i] = nullptr;
    *count = static_cast<int>(collected.arguments.size());
    return argv;
}

std::u16string QuoteCommandLineArgument(std::u16string_view argument)
{
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos)
        return std::u16string(argument);
    std::u16string quoted = u"\"";
    size_t backslashes = 0;
    for (const char16_t unit : argument)
    {
        if (unit == u'\\')
        {
            ++backslashes;
            continue;
        }
        if (unit == u'"')
            quoted.append(backslashes * 2 + 1, u'\\');
        else
            quoted.append(backslashes, u'\\');
        backslashes = 0;
        quoted += unit;
    }
    quoted.append(backslashes * 2, u'\\');
    return quoted + u"\"";
}

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES, DWORD size)
{
    int fds[2];
    if (readPipe == nullptr || writePipe == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // The size asked for is a suggestion, as on Windows: Linux rounds it up to whole pages, and an account may
    // be refused more than its limit, which leaves the pipe at its own size.
    if (size != 0)
        fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<DWORD>(size, INT_MAX)));
    *readPipe = KernelObject::MakeHandle(new DescriptorObject(fds[0]));
    *writePipe = KernelObject::MakeHandle(new DescriptorObject(fds[1]));
    return TRUE;
}
