/*
 * Checks two rules tied to threads: a critical section's owner may enter it again and must leave
 * as often, and COM initialisations are counted for each thread separately.
 */
#include "Win32/Win32.h"
#include "Win32/ComInit.h"
#include "Win32/CriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(CriticalSection, OwnerEntersAgainOthersWaitUntilTheLastLeave)
{
    CRITICAL_SECTION section;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);

    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&section);
        entered = true;
        LeaveCriticalSection(&section);
    });
    LeaveCriticalSection(&section);
    // Gives the other thread time to reach the lock; one of the two enters is still open, so
    // entered must stay false.
    Sleep(50);
    EXPECT_FALSE(entered) << "one Leave of two released the lock";
    LeaveCriticalSection(&section);
    other.join();
    EXPECT_TRUE(entered);
    DeleteCriticalSection(&section);
}

TEST(ComInit, CountsInitialisationsPerThread)
{
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // S_FALSE counts as well, so this thread owes two CoUninitialize calls before S_OK can return.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
}
