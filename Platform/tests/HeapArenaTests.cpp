#include "PeerProcess.h"

#include "Win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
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

namespace
{
// The process's resident anonymous memory in KiB (its heap among it), from the system's own report.
long AnonymousKiB()
{
    FILE* report = fopen("/proc/self/smaps_rollup", "r");
    if (report == nullptr)
        return -1;
    char line[256];
    long resident = -1;
    while (fgets(line, sizeof line, report) != nullptr)
        if (std::string_view(line).rfind("Anonymous:", 0) == 0)
            resident = std::strtol(line + 10, nullptr, 10);
    fclose(report);
    return resident;
}
}

// Blocks freed between blocks still in use keep their pages until they are given back: every other one of 128
// blocks of 100 KiB (under the size the C library maps apart), written, then freed.
TEST(HeapArenaPeer, DISABLED_FreePagesBetweenBlocksInUseGoBack)
{
    constexpr size_t kBlocks = 128;
    constexpr size_t kSize = 100 * 1024;
    std::vector<char*> blocks;
    for (size_t i = 0; i < kBlocks; ++i)
    {
        blocks.push_back(static_cast<char*>(malloc(kSize)));
        std::fill(blocks.back(), blocks.back() + kSize, static_cast<char>(i));
    }
    for (size_t i = 0; i < kBlocks; i += 2)
        free(blocks[i]);
    const long kept = AnonymousKiB();
    Platform::GiveBackFreeHeapPages();
    const long after = AnonymousKiB();
    // 6,400 KiB were freed; all but a page or two of each block goes back.
    EXPECT_LT(after, kept - 5 * 1024) << kept << " KiB resident before, " << after << " after";
    // The blocks in use are intact, and the freed room serves again.
    for (size_t i = 1; i < kBlocks; i += 2)
        EXPECT_EQ(blocks[i][kSize / 2], static_cast<char>(i));
    for (size_t i = 0; i < kBlocks; i += 2)
    {
        blocks[i] = static_cast<char*>(malloc(kSize));
        std::fill(blocks[i], blocks[i] + kSize, 'x');
    }
    for (char* block : blocks)
        free(block);
}

TEST(HeapArena, FreePagesBetweenBlocksInUseGoBackWhenAsked)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of the C library's";
#endif
    EXPECT_EQ(WaitPeer(StartPeer("HeapArenaPeer.DISABLED_FreePagesBetweenBlocksInUseGoBack")), 0);
}

