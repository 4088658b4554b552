#include "TestHooks.h"

#include "IO/VTimerQueue.h"
#include "Win32/Time.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

class RecordingTimer : public VUnknown<ITimer>
{
public:
    struct Firing
    {
        IUnknown* entry;
        void* context;
        Clock::time_point when;
    };
    void OnTimer(IUnknown* entry, void* context) override
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            firings.push_back(Firing {entry, context, Clock::now()});
        }
        if (onTimer)
            onTimer(entry);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return firings.size();
    }
    std::mutex lock;
    std::vector<Firing> firings;
    std::function<void(IUnknown*)> onTimer;
};

constexpr LONG64 kMillisecond = 10000;
}

TEST(TimerQueue, FiresOnceAtTheDueTimeWithItsEntryAndContext)
{
    auto* queue = new VTimerQueueWin32;
    auto* sink = new RecordingTimer;
    int context = 0;
    const auto start = Clock::now();
    IUnknown* entry = queue->AddTimerSeconds(1, sink, &context);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 1; }));
    EXPECT_GE(sink->firings[0].when - start, std::chrono::milliseconds(950));
    EXPECT_LT(sink->firings[0].when - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(entry, sink->firings[0].entry);
    EXPECT_EQ(&context, sink->firings[0].context);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1u, sink->Count());
    entry->Release();
    queue->Stop();
    queue->Release();
    sink->Release();
}

TEST(TimerQueue, UnscheduledCancelledSimultaneousAndPastTimers)
{
    auto* queue = new VTimerQueueWin32;
    auto* sink = new RecordingTimer;
    IUnknown* idle = queue->AddTimer(0, sink, reinterpret_cast<void*>(1));
    IUnknown* cancelled = queue->AddTimer(-100 * kMillisecond, sink, reinterpret_cast<void*>(2));
    queue->CancelTimer(&cancelled);
    EXPECT_EQ(nullptr, cancelled);
    const LONG64 soon = queue->GetTime() + 150 * kMillisecond;
    IUnknown* a = queue->AddTimer(soon, sink, reinterpret_cast<void*>(3));
    IUnknown* b = queue->AddTimer(soon, sink, reinterpret_cast<void*>(4));
    IUnknown* past = queue->AddTimer(queue->GetTime() - 1000 * kMillisecond, sink, reinterpret_cast<void*>(5));
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(3u, sink->Count());
    EXPECT_EQ(reinterpret_cast<void*>(5), sink->firings[0].context); // the past one fired at once
    // The idle entry fires once it is scheduled.
    queue->ResetTimer(idle, -10 * kMillisecond);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 4; }));
    EXPECT_EQ(reinterpret_cast<void*>(1), sink->firings[3].context);
    for (IUnknown* entry : {idle, a, b, past})
        entry->Release();
    queue->Stop();
    queue->Release();
    sink->Release();
}

TEST(TimerQueue, ResetFromInsideOnTimerRearmsAndNothingFiresAfterStop)
{
    auto* queue = new VTimerQueueWin32;
    auto* sink = new RecordingTimer;
    std::atomic<int> rearms {2};
    sink->onTimer = [&](IUnknown* entry) {
        if (rearms-- > 0)
            queue->ResetTimer(entry, -20 * kMillisecond);
    };
    IUnknown* entry = queue->AddTimer(-20 * kMillisecond, sink, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 3; }));
    queue->ResetTimer(entry, -200 * kMillisecond);
    queue->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(3u, sink->Count());
    entry->Release();
    queue->Release();
    sink->Release();
}

// A stopped queue lets go of the objects its timers would have called at once, cancelled timers among them, and a
// timer set after the stop holds nothing: they are not kept until the queue itself goes.
TEST(TimerQueue, StopLetsGoOfEveryTimersSink)
{
    auto* queue = new VTimerQueueWin32;
    auto* sink = new RecordingTimer;
    IUnknown* pending = queue->AddTimerSeconds(60, sink, nullptr);
    IUnknown* cancelled = queue->AddTimerSeconds(60, sink, nullptr);
    IUnknown* late = queue->AddTimer(0, sink, nullptr);
    pending->Release();
    queue->CancelTimer(&cancelled);
    queue->Stop();
    queue->ResetTimerSeconds(late, 1);
    late->Release();
    // Only the test's own reference is left.
    EXPECT_EQ(2u, sink->AddRef());
    EXPECT_EQ(1u, sink->Release());
    queue->Release();
    EXPECT_EQ(0u, sink->Count());
    sink->Release();
}
