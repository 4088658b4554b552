#include "PeerProcess.h"

#include "Win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
// The arenas the C library has made so far, from its own report.
int ArenaCount()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* report = open_memstream(&text, &size);
    if (report == nullptr)
        return -1;
    malloc_info(0, report);
    fclose(report);
    int count = 0;
    for (size_t at = std::string_view(text, size).find("<heap nr="); at != std::string_view::npos;
         at = std::string_view(text, size).find("<heap nr=", at + 1))
        ++count;
    free(text);
    return count;
}

// Threads that each allocate while all of them are alive, so that none can take over an arena another left.
void AllocateInThreads(int threads)
{
    std::barrier together(threads);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back([&together] {
            void* block = malloc(4096);
            together.arrive_and_wait();
            free(block);
        });
    for (std::thread& thread : running)
        thread.join();
}
}

// Each runs in a fresh process, whose threads have not allocated yet.
TEST(HeapArenaPeer, DISABLED_ThreadsAllocateFromTheProgramsArena)
{
    Platform::ShareOneHeapArena();
    AllocateInThreads(4);
    EXPECT_EQ(ArenaCount(), 1);
}

TEST(HeapArenaPeer, DISABLED_ThreadsHaveArenasOfTheirOwnByDefault)
{
    AllocateInThreads(4);
    EXPECT_GT(ArenaCount(), 1);
}

TEST(HeapArena, ThreadsShareOneArenaOnceAsked)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of the C library's";
#endif
    // The second shows that the first would see threads' own arenas, were they made.
    EXPECT_EQ(WaitPeer(StartPeer("HeapArenaPeer.DISABLED_ThreadsAllocateFromTheProgramsArena")), 0);
    EXPECT_EQ(WaitPeer(StartPeer("HeapArenaPeer.DISABLED_ThreadsHaveArenasOfTheirOwnByDefault")), 0);
}
