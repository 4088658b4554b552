#include "PeerProcess.h"

#include "Win32/SystemInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

namespace
{
// How many freed blocks of one small size the C library keeps for this thread, counted as in use: ten blocks of a
// size nothing else here allocates are freed in a row, after as many again are taken and held so that none kept
// from before serves them.
int FreedBlocksKeptForTheThread(size_t size)
{
    std::vector<void*> held;
    for (int i = 0; i < 10; ++i)
        held.push_back(malloc(size));
    const size_t before = mallinfo2().uordblks;
    std::vector<void*> freed;
    for (int i = 0; i < 10; ++i)
        freed.push_back(malloc(size));
    const size_t block = (mallinfo2().uordblks - before) / 10;
    for (void* p : freed)
        free(p);
    const size_t kept = mallinfo2().uordblks - before;
    for (void* p : held)
        free(p);
    return block == 0 ? -1 : static_cast<int>(kept / block);
}

// Sizes nothing else here allocates, one within the restarted program's stores and one above them.
constexpr size_t kSmallBlock = Platform::kThreadBlockStoreLargest - 24;
constexpr size_t kLargeBlock = 936;
static_assert(kLargeBlock > Platform::kThreadBlockStoreLargest);

std::string OwnFile()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The peer's own command line, to be executed again.
std::vector<std::string> OwnArguments()
{
    std::vector<std::string> arguments;
    FILE* file = fopen("/proc/self/cmdline", "r");
    std::string argument;
    for (int c; file != nullptr && (c = fgetc(file)) != EOF;)
        if (c == '\0')
            arguments.push_back(std::exchange(argument, std::string()));
        else
            argument.push_back(static_cast<char>(c));
    if (file != nullptr)
        fclose(file);
    return arguments;
}
}

// Started with STORE_TEST_GIVEN "-" (no GLIBC_TUNABLES) or "=" and the value it was given.
TEST(HeapArenaPeer, DISABLED_StartsAgainWithSmallThreadBlockStores)
{
    // A copy of the program may take its file away, as an update can between the program's start and its
    // executing itself again.
    if (getenv("STORE_TEST_REMOVE_OWN_FILE") != nullptr && getenv("DRAVIK_GIVEN_TUNABLES") == nullptr)
        ASSERT_EQ(unlink(OwnFile().c_str()), 0);
    std::vector<std::string> arguments = OwnArguments();
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    Platform::StartWithSmallThreadBlockStores(argv.data());

    const std::string given = getenv("STORE_TEST_GIVEN");
    const char* tunables = getenv("GLIBC_TUNABLES");
    // The programs it starts see the environment it was given.
    if (given == "-")
        EXPECT_EQ(tunables, nullptr);
    else
        EXPECT_STREQ(tunables, given.c_str() + 1);
    EXPECT_EQ(getenv("DRAVIK_GIVEN_TUNABLES"), nullptr);
    // Executed again, it takes its program's name, by which it is seen and found (the test started it through
    // /proc/self/exe, whose name is "exe").
    const bool sizeGiven = given.find("tcache_count") != std::string::npos;
    std::string name;
    if (FILE* comm = fopen("/proc/self/comm", "r"))
    {
        for (int c; (c = fgetc(comm)) != EOF && c != '\n';)
            name.push_back(static_cast<char>(c));
        fclose(comm);
    }
    const bool largestGiven = given.find("tcache_max") != std::string::npos;
    if (!sizeGiven || !largestGiven)
        EXPECT_EQ(name, "PlatformTests");
    // Few and small unless the environment it was given already sets the stores (to the library's own here).
    EXPECT_EQ(FreedBlocksKeptForTheThread(kSmallBlock), sizeGiven ? 7 : Platform::kThreadBlockStoreSize);
    EXPECT_EQ(FreedBlocksKeptForTheThread(kLargeBlock), largestGiven ? 7 : 0);
}

TEST(HeapArena, ProgramStartsAgainWithSmallThreadBlockStoresAndItsEnvironmentAsGiven)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of the C library's";
#endif
    // The counts tell the library's stores apart: this process keeps seven of each size by default.
    EXPECT_EQ(FreedBlocksKeptForTheThread(kSmallBlock), 7);
    EXPECT_EQ(FreedBlocksKeptForTheThread(kLargeBlock), 7);
    for (const char* given : {"-", "=glibc.malloc.perturb=0", "=glibc.malloc.tcache_count=7",
                              "=glibc.malloc.tcache_count=7:glibc.malloc.tcache_max=1032"})
    {
        SCOPED_TRACE(given);
        setenv("STORE_TEST_GIVEN", given, 1);
        if (given[0] == '=')
            setenv("GLIBC_TUNABLES", given + 1, 1);
        const pid_t peer = StartPeer("HeapArenaPeer.DISABLED_StartsAgainWithSmallThreadBlockStores");
        unsetenv("GLIBC_TUNABLES");
        unsetenv("STORE_TEST_GIVEN");
        EXPECT_EQ(WaitPeer(peer), 0);
    }
}

TEST(HeapArena, ProgramWhoseFileWasRemovedStartsAgainAllTheSame)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of the C library's";
#endif
    char folder[] = "/tmp/dravik-restart-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string copy = std::string(folder) + "/PlatformTests";
    ASSERT_EQ(std::system(("cp " + OwnFile() + " " + copy).c_str()), 0);
    setenv("STORE_TEST_GIVEN", "-", 1);
    setenv("STORE_TEST_REMOVE_OWN_FILE", "1", 1);
    std::string filter = "--gtest_filter=HeapArenaPeer.DISABLED_StartsAgainWithSmallThreadBlockStores";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::string program = copy;
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    pid_t peer = -1;
    EXPECT_EQ(posix_spawn(&peer, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    unsetenv("STORE_TEST_REMOVE_OWN_FILE");
    unsetenv("STORE_TEST_GIVEN");
    EXPECT_EQ(WaitPeer(peer), 0);
    EXPECT_NE(access(copy.c_str(), F_OK), 0);
    unlink(copy.c_str());
    rmdir(folder);
}
