#include "IO/VWriteBehind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A writer held on its first batch, as on a disk that has stopped answering.
struct HeldWriter
{
    std::promise<void> entered;
    bool enteredOnce = false;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex lock;
    size_t written = 0;
    unsigned long long dropped = 0;
    unsigned long long urgentDropped = 0;
    std::vector<std::string> lines;

    void Write(std::vector<std::string>& batch, unsigned long long count, unsigned long long urgentCount = 0)
    {
        if (!enteredOnce)
        {
            enteredOnce = true;
            entered.set_value();
        }
        released.wait();
        std::lock_guard<std::mutex> guard(lock);
        written += batch.size();
        dropped += count;
        urgentDropped += urgentCount;
        lines.insert(lines.end(), batch.begin(), batch.end());
    }
};

// Threads that log serve connections: a full queue drops and counts instead of waiting, and the count reaches the
// writer once it has room again. Empty lines fill it too, by what each costs to keep.
TEST(WriteBehind, AFullQueueDropsAndCountsInsteadOfWaiting)
{
    using Queue = VWriteBehind<std::string>;
    struct Case
    {
        const char* what;
        size_t size;
        size_t fits;
    };
    const Case cases[] = {
        {"empty lines", 0, Queue::kMostQueuedBytes / Queue::Cost(0)},
        {"long lines", 200 * 1024, Queue::kMostQueuedBytes / Queue::Cost(200 * 1024)},
    };
    for (const Case& c : cases)
    {
        HeldWriter writer;
        size_t offered = 0;
        {
            Queue queue(
                [&](std::vector<std::string>& batch, unsigned long long dropped, unsigned long long) {
                    writer.Write(batch, dropped);
                },
                [](const std::string& line) { return line.size(); });
            // The first line is taken by the held writer; the queue then fills and drops the rest, all at once.
            queue.Add("first");
            writer.entered.get_future().wait();
            auto adding = std::async(std::launch::async, [&] {
                for (; offered < c.fits + 100; ++offered)
                    queue.Add(std::string(c.size, 'x'));
            });
            EXPECT_EQ(adding.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what;
            writer.release.set_value();
            adding.get();
            queue.Flush();
            // Room again: the next line comes with the count.
            queue.Add("after");
            queue.Flush();
        }
        std::lock_guard<std::mutex> guard(writer.lock);
        EXPECT_EQ(writer.written, c.fits + 2) << c.what;
        EXPECT_EQ(writer.dropped, 100u) << c.what;
    }
}

// A destination nobody reads (a console's pipe left unread) keeps the urgent lines that come while its queue is full
// of others, in their order among the lines kept; once their own room is full too they are dropped and counted apart.
// Kept lines have room beyond that again, and are dropped, and counted with the urgent ones, only past it; foremost
// lines have the last room, which kept lines that keep coming never take.
TEST(WriteBehind, UrgentKeptAndForemostItemsHaveRoomsOfTheirOwnWhenTheQueueIsFull)
{
    using Queue = VWriteBehind<std::string>;
    constexpr size_t kLine = 1000;
    const size_t ordinaryFit = Queue::kMostQueuedBytes / Queue::Cost(kLine);
    const size_t urgentOffered = Queue::kUrgentBytes / Queue::Cost(kLine) + 30;
    const size_t keptOffered = Queue::kKeptBytes / Queue::Cost(kLine) + 30;
    const size_t foremostOffered = Queue::kForemostBytes / Queue::Cost(kLine) + 30;
    HeldWriter writer;
    size_t urgentKept = 0;
    size_t keptKept = 0;
    size_t foremostKept = 0;
    {
        Queue queue([&](std::vector<std::string>& batch, unsigned long long dropped,
                        unsigned long long urgentDropped) { writer.Write(batch, dropped, urgentDropped); },
                    [](const std::string& line) { return line.size(); });
        queue.Add("first");
        writer.entered.get_future().wait();
        for (size_t i = 0; i < ordinaryFit + 50; ++i)
            queue.Add(std::string(kLine, 'o'));
        // Past the ordinary bound: an urgent line is kept, an ordinary one after it dropped, until the urgent room
        // is full as well; then a kept line is kept, an urgent one after it dropped, until the kept room is full;
        // then a foremost line is kept, and the kept ones around it dropped, until the last room is full.
        for (size_t i = 0; i < urgentOffered; ++i)
        {
            queue.Add(std::string(kLine, 'u'), VQueueRoom::Urgent);
            queue.Add(std::string(kLine, 'o'));
        }
        for (size_t i = 0; i < keptOffered; ++i)
        {
            queue.Add(std::string(kLine, 'k'), VQueueRoom::Kept);
            queue.Add(std::string(kLine, 'u'), VQueueRoom::Urgent);
        }
        for (size_t i = 0; i < foremostOffered; ++i)
        {
            queue.Add(std::string(kLine, 'k'), VQueueRoom::Kept);
            queue.Add(std::string(kLine, 'F'), VQueueRoom::Foremost);
            queue.Add(std::string(kLine, 'k'), VQueueRoom::Kept);
        }
        writer.release.set_value();
        queue.Flush();
        queue.Add("after");
        queue.Flush();
    }
    std::lock_guard<std::mutex> guard(writer.lock);
    for (const std::string& line : writer.lines)
    {
        urgentKept += line[0] == 'u' ? 1 : 0;
        keptKept += line[0] == 'k' ? 1 : 0;
        foremostKept += line[0] == 'F' ? 1 : 0;
    }
    const size_t urgentFit = (Queue::kMostQueuedBytes + Queue::kUrgentBytes - ordinaryFit * Queue::Cost(kLine)) /
                             Queue::Cost(kLine);
    const size_t keptFit = (Queue::kMostQueuedBytes + Queue::kUrgentBytes + Queue::kKeptBytes -
                            (ordinaryFit + urgentFit) * Queue::Cost(kLine)) /
                           Queue::Cost(kLine);
    const size_t foremostFit = (Queue::MostQueuedBytes(VQueueRoom::Foremost) -
                                (ordinaryFit + urgentFit + keptFit) * Queue::Cost(kLine)) /
                               Queue::Cost(kLine);
    EXPECT_EQ(urgentKept, urgentFit);
    EXPECT_EQ(keptKept, keptFit);
    EXPECT_EQ(foremostKept, foremostFit);
    EXPECT_EQ(writer.urgentDropped, urgentOffered - urgentFit + keptOffered + keptOffered - keptFit +
                                        2 * foremostOffered + foremostOffered - foremostFit);
    EXPECT_EQ(writer.dropped, 50 + urgentOffered + writer.urgentDropped);
    // Everything kept stands in the order it was handed over: the ordinary lines, the urgent ones, the kept ones,
    // the foremost ones.
    ASSERT_EQ(writer.lines.size(), 2 + ordinaryFit + urgentKept + keptKept + foremostKept);
    for (size_t i = 1; i <= ordinaryFit; ++i)
        EXPECT_EQ(writer.lines[i][0], 'o') << i;
    for (size_t i = ordinaryFit + 1; i <= ordinaryFit + urgentKept; ++i)
        EXPECT_EQ(writer.lines[i][0], 'u') << i;
    for (size_t i = writer.lines.size() - 1 - foremostKept; i < writer.lines.size() - 1; ++i)
        EXPECT_EQ(writer.lines[i][0], 'F') << i;
    EXPECT_EQ(writer.lines.back(), "after");
}

// A writer that is late, as on a busy machine, loses nothing of a burst of ordinary lines from many threads (twenty
// thousand, some forty batches): each thread's lines come whole and in order once it writes again.
TEST(WriteBehind, ALateWriterLosesNoLineOfABurst)
{
    using Queue = VWriteBehind<std::string>;
    constexpr int kThreads = 8;
    constexpr int kLines = 2500;
    HeldWriter writer;
    std::vector<std::string> lines;
    {
        Queue queue(
            [&](std::vector<std::string>& batch, unsigned long long dropped, unsigned long long) {
                writer.Write(batch, dropped);
                lines.insert(lines.end(), batch.begin(), batch.end());
            },
            [](const std::string& line) { return line.size(); });
        queue.Add("first");
        writer.entered.get_future().wait();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&queue, t] {
                for (int i = 0; i < kLines; ++i)
                    queue.Add("2026-12-18 09:30:00 thread " + std::to_string(t) + " connection from 127.0.0.1 line " +
                              std::to_string(i) + "\r\n");
            });
        for (std::thread& thread : threads)
            thread.join();
        writer.release.set_value();
        queue.Flush();
    }
    EXPECT_EQ(writer.dropped, 0u);
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
    int next[kThreads] = {};
    for (size_t i = 1; i < lines.size(); ++i)
    {
        int thread = -1;
        int index = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "2026-12-18 09:30:00 thread %d connection from 127.0.0.1 line %d",
                              &thread, &index),
                  2)
            << lines[i];
        ASSERT_TRUE(thread >= 0 && thread < kThreads);
        EXPECT_EQ(index, next[thread]++) << "thread " << thread;
    }
}
}
