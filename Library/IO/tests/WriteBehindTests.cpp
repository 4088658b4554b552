#include "IO/VWriteBehind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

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

    void Write(std::vector<std::string>& batch, unsigned long long count)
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
    }
};

// Threads that log serve connections: a full queue, by lines or by bytes, drops and counts instead of waiting,
// and the count reaches the writer once it has room again.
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
        {"short lines", 10, Queue::kMostQueuedItems},
        {"long lines", 200 * 1024, Queue::kMostQueuedBytes / (200 * 1024)},
    };
    for (const Case& c : cases)
    {
        HeldWriter writer;
        size_t offered = 0;
        {
            Queue queue(
                [&](std::vector<std::string>& batch, unsigned long long dropped) { writer.Write(batch, dropped); },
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
}
