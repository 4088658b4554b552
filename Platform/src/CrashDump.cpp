#include "KernelObject.h"
#include "Win32/Debug.h"
#include "Win32/Errors.h"

#if !defined(__x86_64__)
#error "crash dumps are written for x86-64 only"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace Platform
{
namespace
{
// --- Unhandled exceptions ---------------------------------------------------------------------------------------

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter {nullptr};
const int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr unsigned kFilterTimeLimitSeconds = 120;

DWORD ExceptionCodeOf(int signal)
{
    switch (signal)
    {
    case SIGSEGV:
        return EXCEPTION_ACCESS_VIOLATION;
    case SIGBUS:
        return EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
        return EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
        return EXCEPTION_INT_DIVIDE_BY_ZERO;
    }
}

int SignalOf(DWORD exceptionCode)
{
    switch (exceptionCode)
    {
    case EXCEPTION_ACCESS_VIOLATION:
        return SIGSEGV;
    case EXCEPTION_IN_PAGE_ERROR:
        return SIGBUS;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return SIGILL;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
        return SIGFPE;
    default:
        return SIGABRT;
    }
}

// Runs the filter for an exception; its answer, or EXCEPTION_CONTINUE_SEARCH without a filter.
LONG RunFilter(EXCEPTION_RECORD& record, void* context)
{
    LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
    if (filter == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    // The filter starts a child that reads this process's memory, and it must not leave the process hanging.
    alarm(kFilterTimeLimitSeconds);
    EXCEPTION_POINTERS pointers {&record, static_cast<PCONTEXT>(context)};
    const LONG answer = filter(&pointers);
    alarm(0);
    return answer;
}

// A fault can stop a thread inside the allocator, holding its lock, and the handler must then allocate nothing. The
// address sanitizer would, before each call that does not return, read this thread's stack bounds, which allocates:
// the handler and its way out are left out of its instrumentation.
#define FAULT_HANDLER_CODE __attribute__((no_sanitize("address")))

[[noreturn]] FAULT_HANDLER_CODE void EndBySignal(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

FAULT_HANDLER_CODE void OnFault(int signal, siginfo_t* info, void* context)
{
    EXCEPTION_RECORD record {};
    record.ExceptionCode = ExceptionCodeOf(signal);
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = info->si_addr;
    if (signal == SIGSEGV || signal == SIGBUS)
    {
        record.NumberParameters = 2;
        record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
    }
    if (RunFilter(record, context) == EXCEPTION_CONTINUE_EXECUTION)
        return;
    EndBySignal(signal);
}

void InstallFaultHandlers()
{
    // The alternate stack lets a stack overflow of the installing thread still reach the filter.
    static std::vector<char> alternate(1 << 16);
    stack_t stack {};
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    sigaltstack(&stack, nullptr);
    for (int signal : kFaults)
    {
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

// --- Core file --------------------------------------------------------------------------------------------------

struct Mapping
{
    unsigned long start;
    unsigned long end;
    unsigned flags;
    bool readable;
};

// The mappings from /proc/pid/smaps. Like the kernel's own core dumps, mappings marked "do not dump"
// (MADV_DONTDUMP: the sanitizers' shadow memory, for one) keep their place in the core but not their bytes.
std::vector<Mapping> ReadMappings(pid_t pid)
{
    std::vector<Mapping> mappings;
    FILE* maps = fopen(("/proc/" + std::to_string(pid) + "/smaps").c_str(), "re");
    if (maps == nullptr)
        return mappings;
    char line[4096];
    while (fgets(line, sizeof line, maps) != nullptr)
    {
        Mapping m {};
        char perms[5] = {};
        if (sscanf(line, "%lx-%lx %4s", &m.start, &m.end, perms) == 3 && strchr(line, ':') != nullptr &&
            strncmp(line, "VmFlags:", 8) != 0)
        {
            m.flags = (perms[0] == 'r' ? PF_R : 0u) | (perms[1] == 'w' ? PF_W : 0u) | (perms[2] == 'x' ? PF_X : 0u);
            // The kernel's own pages cannot be read through /proc/pid/mem.
            m.readable =
                perms[0] == 'r' && strstr(line, "[vvar]") == nullptr && strstr(line, "[vsyscall]") == nullptr;
            mappings.push_back(m);
        }
        else if (strncmp(line, "VmFlags:", 8) == 0 && !mappings.empty() && strstr(line + 8, " dd") != nullptr)
            mappings.back().readable = false;
    }
    fclose(maps);
    return mappings;
}

std::vector<pid_t> ListThreads(pid_t pid)
{
    std::vector<pid_t> threads;
    DIR* folder = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (folder == nullptr)
        return threads;
    while (dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.')
            threads.push_back(static_cast<pid_t>(atoi(entry->d_name)));
    closedir(folder);
    return threads;
}

// The threads of a process, stopped under ptrace for as long as the object lives.
class StoppedProcess
{
public:
    explicit StoppedProcess(pid_t pid) : m_pid(pid) {}
    ~StoppedProcess()
    {
        for (pid_t tid : m_threads)
            ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }

    // 0, or the errno of the failure.
    int Stop()
    {
        // Threads may start while the others are being stopped: list again until no new one appears.
        for (bool added = true; added;)
        {
            added = false;
            for (pid_t tid : ListThreads(m_pid))
            {
                if (std::find(m_threads.begin(), m_threads.end(), tid) != m_threads.end())
                    continue;
                int err = 0;
                // Under Yama the crashed process allows its tracer only just after starting it: retry a while.
                for (int attempt = 0; attempt < 200; ++attempt)
                {
                    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0)
                    {
                        err = 0;
                        break;
                    }
                    err = errno;
                    if (err != EPERM)
                        break;
                    usleep(10000);
                }
                if (err == ESRCH)
                    continue; // the thread ended meanwhile
                if (err != 0)
                    return err;
                m_threads.push_back(tid);
                added = true;
                ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
                int status;
                while (waitpid(tid, &status, __WALL) < 0 && errno == EINTR)
                {
                }
            }
        }
        return m_threads.empty() ? ESRCH : 0;
    }

    const std::vector<pid_t>& Threads() const { return m_threads; }

private:
    const pid_t m_pid;
    std::vector<pid_t> m_threads;
};

void AppendNote(std::vector<char>& notes, Elf64_Word type, const void* data, size_t size)
{
    const char name[] = "CORE";
    Elf64_Nhdr header {sizeof name, static_cast<Elf64_Word>(size), type};
    auto append = [&notes](const void* bytes, size_t length) {
        const auto* p = static_cast<const char*>(bytes);
        notes.insert(notes.end(), p, p + length);
        notes.resize((notes.size() + 3) & ~size_t {3}, 0);
    };
    append(&header, sizeof header);
    append(name, sizeof name);
    append(data, size);
}

// The faulting thread's registers, from the ucontext_t the signal handler received, read from the process.
bool ReadFaultRegisters(int mem, const MINIDUMP_EXCEPTION_INFORMATION& exception, user_regs_struct& regs,
                        int& signal)
{
    EXCEPTION_POINTERS pointers {};
    if (exception.ClientPointers)
    {
        if (pread(mem, &pointers, sizeof pointers, reinterpret_cast<off_t>(exception.ExceptionPointers)) !=
            static_cast<ssize_t>(sizeof pointers))
            return false;
    }
    else
        pointers = *exception.ExceptionPointers;
    EXCEPTION_RECORD record {};
    ucontext_t context {};
    if (pread(mem, &record, sizeof record, reinterpret_cast<off_t>(pointers.ExceptionRecord)) !=
            static_cast<ssize_t>(sizeof record) ||
        pread(mem, &context, sizeof context, reinterpret_cast<off_t>(pointers.ContextRecord)) !=
            static_cast<ssize_t>(sizeof context))
        return false;
    const greg_t* g = context.uc_mcontext.gregs;
    regs.r8 = g[REG_R8];
    regs.r9 = g[REG_R9];
    regs.r10 = g[REG_R10];
    regs.r11 = g[REG_R11];
    regs.r12 = g[REG_R12];
    regs.r13 = g[REG_R13];
    regs.r14 = g[REG_R14];
    regs.r15 = g[REG_R15];
    regs.rdi = g[REG_RDI];
    regs.rsi = g[REG_RSI];
    regs.rbp = g[REG_RBP];
    regs.rbx = g[REG_RBX];
    regs.rdx = g[REG_RDX];
    regs.rax = g[REG_RAX];
    regs.rcx = g[REG_RCX];
    regs.rsp = g[REG_RSP];
    regs.rip = g[REG_RIP];
    regs.eflags = g[REG_EFL];
    signal = SignalOf(record.ExceptionCode);
    return true;
}

bool WriteAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t written = write(fd, p, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Copies a mapping's memory; pages that cannot be read are written as zeros.
bool CopyMemory(int mem, int out, unsigned long start, unsigned long end)
{
    std::vector<char> buffer(1 << 20);
    for (unsigned long at = start; at < end;)
    {
        const size_t chunk = std::min<unsigned long>(buffer.size(), end - at);
        ssize_t got = pread(mem, buffer.data(), chunk, static_cast<off_t>(at));
        if (got <= 0)
        {
            got = static_cast<ssize_t>(std::min<size_t>(chunk, 4096));
            memset(buffer.data(), 0, static_cast<size_t>(got));
        }
        if (!WriteAll(out, buffer.data(), static_cast<size_t>(got)))
            return false;
        at += static_cast<unsigned long>(got);
    }
    return true;
}

DWORD WriteCore(pid_t pid, int out, const MINIDUMP_EXCEPTION_INFORMATION* exception)
{
    StoppedProcess stopped(pid);
    if (const int err = stopped.Stop(); err != 0)
        return err == EPERM ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err);
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return Win32ErrorFromErrno(errno);
    const std::vector<Mapping> mappings = ReadMappings(pid);

    std::vector<char> notes;
    elf_prpsinfo info {};
    info.pr_pid = pid;
    info.pr_ppid = getppid();
    {
        char name[64] = {};
        const int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            const ssize_t got = read(fd, name, sizeof name - 1);
            close(fd);
            if (got > 0)
                memcpy(info.pr_fname, name, std::min(strcspn(name, "\n"), sizeof info.pr_fname - 1));
        }
    }
    AppendNote(notes, NT_PRPSINFO, &info, sizeof info);

    // The faulting thread first: gdb shows the first thread of a core as the one that crashed.
    std::vector<pid_t> threads = stopped.Threads();
    const pid_t faulting = exception != nullptr ? static_cast<pid_t>(exception->ThreadId) : 0;
    if (auto it = std::find(threads.begin(), threads.end(), faulting); it != threads.end())
        std::rotate(threads.begin(), it, it + 1);
    for (pid_t tid : threads)
    {
        elf_prstatus status {};
        status.pr_pid = tid;
        status.pr_ppid = getppid();
        user_regs_struct regs {};
        ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
        int signal = 0;
        if (tid == faulting && exception->ExceptionPointers != nullptr)
            ReadFaultRegisters(mem, *exception, regs, signal);
        status.pr_cursig = static_cast<short>(signal);
        status.pr_info.si_signo = signal;
        static_assert(sizeof status.pr_reg == sizeof regs);
        memcpy(&status.pr_reg, &regs, sizeof regs);
        user_fpregs_struct fpregs {};
        status.pr_fpvalid = ptrace(PTRACE_GETFPREGS, tid, nullptr, &fpregs) == 0 ? 1 : 0;
        AppendNote(notes, NT_PRSTATUS, &status, sizeof status);
        if (status.pr_fpvalid)
            AppendNote(notes, NT_FPREGSET, &fpregs, sizeof fpregs);
    }
    {
        std::vector<char> auxv(4096);
        const int fd = open(("/proc/" + std::to_string(pid) + "/auxv").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            const ssize_t got = read(fd, auxv.data(), auxv.size());
            close(fd);
            if (got > 0)
                AppendNote(notes, NT_AUXV, auxv.data(), static_cast<size_t>(got));
        }
    }

    const size_t headers = sizeof(Elf64_Ehdr) + (1 + mappings.size()) * sizeof(Elf64_Phdr);
    Elf64_Ehdr elf {};
    memcpy(elf.e_ident, ELFMAG, SELFMAG);
    elf.e_ident[EI_CLASS] = ELFCLASS64;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_ident[EI_OSABI] = ELFOSABI_NONE;
    elf.e_type = ET_CORE;
    elf.e_machine = EM_X86_64;
    elf.e_version = EV_CURRENT;
    elf.e_phoff = sizeof(Elf64_Ehdr);
    elf.e_ehsize = sizeof(Elf64_Ehdr);
    elf.e_phentsize = sizeof(Elf64_Phdr);
    elf.e_phnum = static_cast<Elf64_Half>(1 + mappings.size());

    std::vector<Elf64_Phdr> programHeaders;
    Elf64_Phdr note {};
    note.p_type = PT_NOTE;
    note.p_offset = headers;
    note.p_filesz = notes.size();
    programHeaders.push_back(note);
    Elf64_Off offset = (headers + notes.size() + 4095) & ~Elf64_Off {4095};
    const Elf64_Off firstLoad = offset;
    for (const Mapping& m : mappings)
    {
        Elf64_Phdr load {};
        load.p_type = PT_LOAD;
        load.p_flags = m.flags;
        load.p_offset = offset;
        load.p_vaddr = m.start;
        load.p_memsz = m.end - m.start;
        load.p_filesz = m.readable ? load.p_memsz : 0;
        load.p_align = 4096;
        offset += load.p_filesz;
        programHeaders.push_back(load);
    }

    DWORD error = ERROR_SUCCESS;
    const std::vector<char> padding(firstLoad - headers - notes.size(), 0);
    if (!WriteAll(out, &elf, sizeof elf) ||
        !WriteAll(out, programHeaders.data(), programHeaders.size() * sizeof(Elf64_Phdr)) ||
        !WriteAll(out, notes.data(), notes.size()) || !WriteAll(out, padding.data(), padding.size()))
        error = Win32ErrorFromErrno(errno);
    for (size_t i = 0; i < mappings.size() && error == ERROR_SUCCESS; ++i)
        if (mappings[i].readable && !CopyMemory(mem, out, mappings[i].start, mappings[i].end))
            error = Win32ErrorFromErrno(errno);
    close(mem);
    return error;
}
}
}

using namespace Platform;

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    static std::once_flag installed;
    std::call_once(installed, InstallFaultHandlers);
    return g_filter.exchange(filter);
}

void RaiseException(DWORD exceptionCode, DWORD exceptionFlags, DWORD numberOfArguments, const ULONG_PTR* arguments)
{
    EXCEPTION_RECORD record {};
    record.ExceptionCode = exceptionCode;
    record.ExceptionFlags = exceptionFlags;
    record.ExceptionAddress = __builtin_return_address(0);
    record.NumberParameters = std::min<DWORD>(numberOfArguments, EXCEPTION_MAXIMUM_PARAMETERS);
    for (DWORD i = 0; arguments != nullptr && i < record.NumberParameters; ++i)
        record.ExceptionInformation[i] = arguments[i];
    ucontext_t context;
    getcontext(&context);
    RunFilter(record, &context);
    EndBySignal(SIGABRT);
}

BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam, PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam)
{
    if (userStreamParam != nullptr || callbackParam != nullptr || processId == 0 ||
        static_cast<pid_t>(processId) == getpid())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        ObjectRef<KernelObject> processObject(KernelObject::FromHandle(process));
        if (!processObject)
            return FALSE;
    }
    ObjectRef<KernelObject> fileObject(KernelObject::FromHandle(file));
    if (!fileObject)
        return FALSE;
    const int out = fileObject->IoDescriptor();
    if (out < 0)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const DWORD error = WriteCore(static_cast<pid_t>(processId), out, exceptionParam);
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}
