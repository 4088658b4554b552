#include "Core/VCriticalSection.h"
#include "Core/VSynchLock.h"
#include "Core/VThread.h"

#include "Win32/ComInit.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
// A lock that counts what is done to it, to show what a holder calls.
class CountingLock : public VUnknown<ISynchObject>
{
public:
    void Lock() override
    {
        ++locks;
    }
    void Unlock() override
    {
        ++unlocks;
    }
    // Release returns the count that remains, so the pair reads the number of references and
    // leaves it unchanged.
    ULONG References()
    {
        AddRef();
        return Release();
    }

    int locks = 0;
    int unlocks = 0;
};

struct Gate
{
    // A manual-reset event that starts unsignalled: once set it stays set, so it may be opened
    // before the thread begins to wait.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> runs{0};
    ~Gate()
    {
        CloseHandle(release);
    }
};

unsigned int WaitForGate(void* argument)
{
    auto* gate = static_cast<Gate*>(argument);
    WaitForSingleObject(gate->release, INFINITE);
    ++gate->runs;
    return 42;
}

unsigned int ReportComState(void*)
{
    // Initialising again inside a library thread answers S_FALSE: the thread is already initialised.
    const HRESULT again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize; the one that
    // belongs to the thread itself stays in force.
    CoUninitialize();
    return static_cast<unsigned int>(again);
}
}

TEST(VCriticalSection, OwnerMayLockAgainOthersWaitForTheLastUnlock)
{
    VCriticalSection section;
    section.Lock();
    section.Lock();
    std::atomic<bool> entered{false};
    VThread other;
    struct Context
    {
        VCriticalSection* section;
        std::atomic<bool>* entered;
    } context{&section, &entered};
    // The lambda captures nothing so that it converts to a plain function pointer; its data
    // arrives through the void pointer instead.
    ASSERT_TRUE(other.Start(
        [](void* argument) -> unsigned int {
            auto* c = static_cast<Context*>(argument);
            c->section->Lock();
            *c->entered = true;
            c->section->Unlock();
            return 0;
        },
        &context, 0, 0));
    // Two locks need two unlocks: after this one the section is still owned, so the other thread
    // stays blocked through the 50 ms wait.
    section.Unlock();
    EXPECT_FALSE(other.Wait(50));
    EXPECT_FALSE(entered);
    section.Unlock();
    EXPECT_TRUE(other.Wait(5000));
    EXPECT_TRUE(entered);
}

TEST(VSynchLock, EarlyUnlockIsNotRepeatedAtDestruction)
{
    CountingLock* lock = new CountingLock;
    {
        VSynchLock holder(lock);
        EXPECT_EQ(lock->References(), 2u);
        EXPECT_EQ(lock->locks, 1);
        holder.Unlock();
        holder.Unlock();
        EXPECT_EQ(lock->unlocks, 1);
    }
    EXPECT_EQ(lock->unlocks, 1);
    {
        // The holder keeps track of whether it has the lock. Construction brings the count to 2,
        // Lock after Unlock to 3, and the second Lock does nothing. The destructor then makes the
        // one unlock still owed, the third.
        VSynchLock holder(lock);
        holder.Unlock();
        holder.Lock();
        holder.Lock();
        EXPECT_EQ(lock->locks, 3);
    }
    EXPECT_EQ(lock->unlocks, 3);
    EXPECT_EQ(lock->References(), 1u);
    EXPECT_EQ(lock->Release(), 0u);
}

TEST(VThread, WaitAnswersWhetherTheRoutineHasReturned)
{
    Gate gate;
    VThread thread;
    EXPECT_FALSE(thread.Wait(0)) << "a thread that was never started";
    ASSERT_TRUE(thread.Start(WaitForGate, &gate, 0, 0));
    EXPECT_NE(thread.GetHandle(), nullptr);
    EXPECT_NE(thread.GetThreadId(), 0u);
    EXPECT_FALSE(thread.Wait(0));
    SetEvent(gate.release);
    EXPECT_TRUE(thread.Wait(5000));
    // A finished thread's handle stays signalled, so waiting again succeeds at once.
    EXPECT_TRUE(thread.Wait(0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.GetHandle(), &code));
    EXPECT_EQ(code, 42u);
}

TEST(VThread, RunsInitialisedForComAndCanStartSuspended)
{
    VThread com;
    ASSERT_TRUE(com.Start(ReportComState, nullptr, 0, 0));
    ASSERT_TRUE(com.Wait(5000));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(com.GetHandle(), &code));
    EXPECT_EQ(static_cast<HRESULT>(code), S_FALSE);

    Gate gate;
    // The gate is opened beforehand, so only the suspension can keep the routine from running.
    SetEvent(gate.release);
    VThread suspended;
    ASSERT_TRUE(suspended.Start(WaitForGate, &gate, CREATE_SUSPENDED, 0));
    EXPECT_FALSE(suspended.Wait(50));
    EXPECT_EQ(gate.runs, 0);
    ResumeThread(suspended.GetHandle());
    EXPECT_TRUE(suspended.Wait(5000));
    EXPECT_EQ(gate.runs, 1);
}

TEST(VThread, ReleasingTheObjectLeavesTheThreadRunning)
{
    Gate gate;
    VThread* thread = new VThread;
    ASSERT_TRUE(thread->Start(WaitForGate, &gate, 0, 0));
    HANDLE handle = nullptr;
    // The test needs a handle of its own, since the thread object is given up before the thread
    // ends.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread->GetHandle(), GetCurrentProcess(), &handle, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Release must leave the calling thread's last error as it was, even though it cleans up on
    // the way.
    SetLastError(ERROR_DISK_FULL);
    EXPECT_EQ(thread->Release(), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    // The gate opens only after the object is gone, which proves that the routine was still
    // running at that point.
    SetEvent(gate.release);
    EXPECT_EQ(WaitForSingleObject(handle, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(gate.runs, 1);
    CloseHandle(handle);
}
