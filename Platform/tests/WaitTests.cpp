/*
 * Checks two kinds of waitable handle against real time: timers that run out, and child processes
 * made with fork and opened by their id. Each handle goes through WaitForSingleObject before and
 * after its event. A wait of 0 only asks for the present state, while a longer wait gives the
 * event time to happen. A timer's signal is used up by the wait that sees it, but an ended process
 * stays signalled.
 */
#include "Win32/Win32.h"
#include "Win32/Process.h"
#include "Win32/WaitableTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace
{
LONGLONG FileTimeNow()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Counts 100 ns units since 1601, as a FILETIME does: the constant is the distance from 1601
    // to 1970, a second is 10000000 units, and nanoseconds are divided by 100.
    return 116444736000000000LL + ts.tv_sec * 10000000LL + ts.tv_nsec / 100;
}
}

TEST(WaitableTimer, RelativeAbsoluteAndCancel)
{
    HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    ASSERT_NE(nullptr, timer);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(timer, 0));

    LARGE_INTEGER due;
    due.QuadPart = -100 * 10000LL; // 100 ms from now
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 5000));
    // The bound is 10 ms below the due time, which leaves room for clock differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    // Auto-reset: the wait took the signal.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(timer, 0));

    due.QuadPart = FileTimeNow() - 10000000LL; // a second ago: fires at once
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer, 1000));

    due.QuadPart = FileTimeNow() + 2000000LL; // 200 ms ahead, then cancelled
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    ASSERT_TRUE(CancelWaitableTimer(timer));
    // The wait of 400 ms outlasts the 200 ms due time, so a timer that was still running would be
    // caught.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(timer, 400));
    CloseHandle(timer);
}

TEST(ProcessWait, ChildEndAndExitCode)
{
    const pid_t child = fork();
    if (child == 0)
    {
        // Keeps the child alive while the parent opens it and sees STILL_ACTIVE and the timeout.
        usleep(200000);
        // _exit runs none of the exit handlers and flushes none of the buffers that the child
        // copied from the test process.
        _exit(7);
    }
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(nullptr, process);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(STILL_ACTIVE, code);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(process, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 5000));
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(7u, code);
    // A process handle stays signalled.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 0));
    CloseHandle(process);

    const pid_t sleeper = fork();
    if (sleeper == 0)
    {
        // Without a signal this child never ends, so the exit code 1 below can only come from
        // TerminateProcess.
        pause();
        _exit(0);
    }
    process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(sleeper));
    ASSERT_TRUE(TerminateProcess(process, 1));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 5000));
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(1u, code); // the code given to TerminateProcess, as on Windows
    CloseHandle(process);
    // The id is 2147483632, far above the largest process id Linux gives out, so no process can
    // have it.
    EXPECT_EQ(nullptr, OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0u));
}
