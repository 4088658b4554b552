#include "PeerProcess.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
constexpr const char16_t* kName = u"Global\\{3B0D7F0A-5C1E-4A7B-9E52-0F6A1D2C8B41}";

void UsePeerRoot()
{
    const char* root = std::getenv("DRAVIK_PEER_ROOT");
    ASSERT_NE(root, nullptr);
    setenv("DRAVIK_SYSTEM_ROOT", root, 1);
}
} // namespace

// The peers of the test below: each runs only when started by it, in its system root.
TEST(NamedMutexPeer, DISABLED_TimesOutWhileHeld)
{
    UsePeerRoot();
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The request for ownership is ignored for a mutex that existed.
    EXPECT_FALSE(ReleaseMutex(mutex));
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(mutex, 300), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount64() - start, 290u);
    CloseHandle(mutex);
}

TEST(NamedMutexPeer, DISABLED_TakesItAndEndsWithoutReleasing)
{
    UsePeerRoot();
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, kName);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 20000), WAIT_OBJECT_0);
}

TEST(NamedMutex, ExclusiveAcrossProcessesAndAbandonedWhenTheOwnerEnds)
{
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kName);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // Another thread of this process is kept out as well.
    std::thread([] {
        const HANDLE same = CreateMutexW(nullptr, FALSE, kName);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(WaitForSingleObject(same, 50), WAIT_TIMEOUT);
        CloseHandle(same);
    }).join();

    EXPECT_EQ(WaitPeer(StartPeer("NamedMutexPeer.DISABLED_TimesOutWhileHeld")), 0);

    const pid_t taker = StartPeer("NamedMutexPeer.DISABLED_TakesItAndEndsWithoutReleasing");
    ASSERT_GT(taker, 0);
    Sleep(300);
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitPeer(taker), 0);

    EXPECT_EQ(WaitForSingleObject(mutex, 5000), WAIT_ABANDONED);
    // Ownership is recursive; only the owner releases, once per acquisition.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    CloseHandle(mutex);

    // Once nobody has the name open, it is a new mutex: the abandonment is not reported again.
    mutex = CreateMutexW(nullptr, FALSE, kName);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

namespace
{
constexpr const char16_t* kOpenedName = u"Local\\OpenedByName";
}

TEST(NamedMutexPeer, DISABLED_OpensTheHeldMutex)
{
    UsePeerRoot();
    const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kOpenedName);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
    CloseHandle(mutex);
}

TEST(NamedMutexPeer, DISABLED_FindsNoMutex)
{
    UsePeerRoot();
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kOpenedName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Opening never creates: only a name some process has open is found, in this process or another.
TEST(NamedMutex, OpenFindsOnlyANameSomeProcessHasOpen)
{
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kOpenedName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const HANDLE mutex = CreateMutexW(nullptr, TRUE, kOpenedName);
    ASSERT_NE(mutex, nullptr);
    const HANDLE same = OpenMutexW(SYNCHRONIZE, FALSE, kOpenedName);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(WaitPeer(StartPeer("NamedMutexPeer.DISABLED_OpensTheHeldMutex")), 0);
    ASSERT_TRUE(ReleaseMutex(mutex));
    CloseHandle(same);
    CloseHandle(mutex);

    // The lock file stays behind, but nobody has the name open any more.
    EXPECT_EQ(WaitPeer(StartPeer("NamedMutexPeer.DISABLED_FindsNoMutex")), 0);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, kOpenedName), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}
