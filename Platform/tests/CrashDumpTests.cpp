/*
 * Tests that a dump is an ELF core file that can be read back, both for a healthy process and for
 * one halted in its own crash, and that unhandled exceptions pass through an installed filter
 * before they end the process. Crashes happen in forked children, so the test process lives on and
 * judges each child by its wait status. Pipes carry what a filter saw to the parent; in the last
 * test a second pipe holds the child still until its dump is written.
 */
#include "Descriptor.h"
#include "TestSystemRoot.h"
#include "Win32/Debug.h"
#include "Win32/Process.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <csignal>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/procfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
struct Core
{
    Elf64_Ehdr header {};
    std::vector<Elf64_Phdr> segments;
    std::vector<elf_prstatus> threads;
};

// Threads keep the order of their notes in the file; the crash test relies on this when it takes
// the first one as the faulting thread.
Core ReadCore(const std::string& path)
{
    Core core;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, &core.header, sizeof core.header, 0), static_cast<ssize_t>(sizeof core.header));
    core.segments.resize(core.header.e_phnum);
    pread(fd, core.segments.data(), core.segments.size() * sizeof(Elf64_Phdr), core.header.e_phoff);
    for (const auto& segment : core.segments)
    {
        if (segment.p_type != PT_NOTE)
            continue;
        std::vector<char> notes(segment.p_filesz);
        pread(fd, notes.data(), notes.size(), static_cast<off_t>(segment.p_offset));
        for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();)
        {
            Elf64_Nhdr note;
            // Copied out because a note's offset in the byte buffer need not suit the struct's
            // alignment.
            memcpy(&note, &notes[at], sizeof note);
            // Name and descriptor are each padded to four bytes: a note at 0 with a 5-byte name
            // has its descriptor at 12 + 8 = 20, and the next note follows the padded descriptor.
            const size_t desc = at + sizeof note + ((note.n_namesz + 3) & ~3u);
            if (note.n_type == NT_PRSTATUS)
            {
                elf_prstatus status;
                memcpy(&status, &notes[desc], sizeof status);
                core.threads.push_back(status);
            }
            at = desc + ((note.n_descsz + 3) & ~3u);
        }
    }
    close(fd);
    return core;
}

// Truncates what an earlier run left at the path. The caller closes the handle, and does so before
// ReadCore opens the same path.
HANDLE CreateDumpFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return Platform::KernelObject::MakeHandle(new Platform::DescriptorObject(fd));
}

TEST(MiniDumpWriteDump, WritesACoreFileOfARunningProcess)
{
    std::u16string line = u"sleep 30";
    STARTUPINFOW si {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi {};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    Sleep(50);
    const std::string path = TestSystemRoot() + "/sleep.dmp";
    HANDLE file = CreateDumpFile(path);
    ASSERT_TRUE(MiniDumpWriteDump(pi.hProcess, pi.dwProcessId, file,
                                  static_cast<MINIDUMP_TYPE>(MiniDumpWithFullMemory | MiniDumpWithHandleData),
                                  nullptr, nullptr, nullptr))
        << GetLastError();
    CloseHandle(file);
    // The process runs on after its dump.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT);
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    const Core core = ReadCore(path);
    EXPECT_EQ(memcmp(core.header.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(core.header.e_type, ET_CORE);
    ASSERT_EQ(core.threads.size(), 1u);
    // On Linux the main thread's id equals the process id, so the single thread of sleep must
    // carry it.
    EXPECT_EQ(static_cast<DWORD>(core.threads[0].pr_pid), pi.dwProcessId);
    // Counts the bytes stored in the file, not the size in memory, so segments that are listed
    // without their contents add nothing.
    size_t loaded = 0;
    for (const auto& segment : core.segments)
        if (segment.p_type == PT_LOAD)
            loaded += segment.p_filesz;
    EXPECT_GT(loaded, 100000u);

    if (access("/usr/bin/gdb", X_OK) == 0)
    {
        // gdb reads it back: the stack of the sleeping program.
        const std::string command = "/usr/bin/gdb -batch -nx -ex bt /bin/sleep '" + path + "' 2>/dev/null";
        FILE* gdb = popen(command.c_str(), "r");
        std::string output;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, gdb) != nullptr)
            output += buffer;
        pclose(gdb);
        EXPECT_NE(output.find("#0"), std::string::npos) << output;
    }

    EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr,
                                   nullptr, nullptr));
}

// Unmapped, though not null: the undefined-behaviour checker would end the program before the fault itself.
volatile int* volatile g_nowhere = reinterpret_cast<volatile int*>(0x10);

// Runs body in a child process whose filter writes what it saw to a pipe; answers what the filter saw and how the
// child ended.
struct FilterSeen
{
    // Zeros mean that the filter reported nothing; a signal of 0 means that the child was not
    // ended by a signal.
    DWORD code = 0;
    DWORD flags = 0;
    int signal = 0;
};
// A filter receives nothing but the exception pointers, so the pipe is passed through a global. It
// is set only in the forked child.
int g_filterPipe = -1;

LONG RecordingFilter(EXCEPTION_POINTERS* pointers)
{
    const DWORD seen[2] = {pointers->ExceptionRecord->ExceptionCode, pointers->ExceptionRecord->ExceptionFlags};
    write(g_filterPipe, seen, sizeof seen);
    // Continuing the search leaves the exception unhandled, so the child still dies of the signal
    // that the parent checks.
    return EXCEPTION_CONTINUE_SEARCH;
}

template <typename Body>
FilterSeen CrashChild(Body body)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        g_filterPipe = fds[1];
        SetUnhandledExceptionFilter(RecordingFilter);
        body();
        // Reached only if body returns. It keeps the child from running on into the parent's tests
        // and their exit handlers.
        _exit(0);
    }
    // The parent must drop its write end before reading: otherwise a child that died without
    // writing would leave the read waiting forever instead of ending it with nothing.
    close(fds[1]);
    FilterSeen seen;
    DWORD values[2] = {};
    if (read(fds[0], values, sizeof values) == sizeof values)
    {
        seen.code = values[0];
        seen.flags = values[1];
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    seen.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return seen;
}

TEST(UnhandledExceptions, FaultsAndRaisedExceptionsReachTheFilterAndEndTheProcess)
{
    const FilterSeen fault = CrashChild([] { *g_nowhere = 1; });
    EXPECT_EQ(fault.code, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(fault.signal, SIGSEGV);

    const FilterSeen raised = CrashChild([] { RaiseException(0xE104003Bu, EXCEPTION_NONCONTINUABLE, 0, nullptr); });
    EXPECT_EQ(raised.code, 0xE104003Bu);
    EXPECT_EQ(raised.flags, EXCEPTION_NONCONTINUABLE);
    EXPECT_EQ(raised.signal, SIGABRT);
}

// The crashed child hands its exception pointers over and waits, as a crashing program waits for its dump writer.
int g_pointerPipe = -1;
int g_releasePipe = -1;

// Sends the thread id and the address of the pointers, not their contents. That address means
// something only in this process, so the filter blocks until the parent's byte arrives, which
// keeps the pointed-to data alive while the dump is taken.
LONG HandOverFilter(EXCEPTION_POINTERS* pointers)
{
    const ULONG_PTR values[2] = {GetCurrentThreadId(), reinterpret_cast<ULONG_PTR>(pointers)};
    write(g_pointerPipe, values, sizeof values);
    char done;
    read(g_releasePipe, &done, 1);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Kept out of line so that the faulting instruction lies in a function of its own, whose address
// the test can compare with.
__attribute__((noinline)) void Crash()
{
    *g_nowhere = 7;
}

TEST(MiniDumpWriteDump, ShowsTheFaultingThreadAtTheFault)
{
    int pointers[2];
    int release[2];
    ASSERT_EQ(pipe2(pointers, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0)
    {
        g_pointerPipe = pointers[1];
        g_releasePipe = release[0];
        SetUnhandledExceptionFilter(HandOverFilter);
        Crash();
        _exit(0);
    }
    close(pointers[1]);
    close(release[0]);
    ULONG_PTR values[2] = {};
    ASSERT_EQ(read(pointers[0], values, sizeof values), static_cast<ssize_t>(sizeof values));
    // TRUE says that the pointers are an address in the dumped process, not in this one.
    MINIDUMP_EXCEPTION_INFORMATION exception {static_cast<DWORD>(values[0]),
                                              reinterpret_cast<PEXCEPTION_POINTERS>(values[1]), TRUE};
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child));
    const std::string path = TestSystemRoot() + "/crash.dmp";
    HANDLE file = CreateDumpFile(path);
    EXPECT_TRUE(MiniDumpWriteDump(process, static_cast<DWORD>(child), file, MiniDumpWithFullMemory, &exception,
                                  nullptr, nullptr))
        << GetLastError();
    CloseHandle(file);
    CloseHandle(process);
    // Comes after the dump and before waitpid: earlier, the child could be gone before it is
    // dumped; later, both processes would wait for each other.
    write(release[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);

    const Core core = ReadCore(path);
    ASSERT_FALSE(core.threads.empty());
    EXPECT_EQ(core.threads[0].pr_cursig, SIGSEGV);
    const auto rip = core.threads[0].pr_reg[16]; // user_regs_struct::rip
    // A forked child keeps its parent's memory layout, so the address of Crash here is also its
    // address in the child.
    const auto start = reinterpret_cast<unsigned long long>(&Crash);
    EXPECT_GE(rip, start);
    EXPECT_LT(rip, start + 512); // within Crash, sanitizer checks included
    close(pointers[0]);
    close(release[1]);
}
}
