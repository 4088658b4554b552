#include "Core/VTransferRateLimiter.h"

#include "Win32/Time.h"

#include <gtest/gtest.h>

namespace
{
constexpr ULONGLONG kMillisecond = 10000;

// Runs the limiter on the test clock, starting at an arbitrary instant.
class RateLimiterTest : public ::testing::Test
{
protected:
    void SetUp() override { Platform::SetSystemTimeForTesting(m_now); }
    void TearDown() override { Platform::ClearSystemTimeForTesting(); }
    void Advance(ULONGLONG milliseconds)
    {
        m_now += milliseconds * kMillisecond;
        Platform::SetSystemTimeForTesting(m_now);
    }

    ULONGLONG m_now = Platform::UnixToFileTime(1700000000, 0);
    VTransferRateLimiter m_limiter;
    VTransferRateResult m_result;
};

TEST_F(RateLimiterTest, FirstCallPassesHoweverLarge)
{
    EXPECT_TRUE(m_limiter.Consume(64, 1000000, m_result));
    EXPECT_TRUE(m_result.accepted);
    EXPECT_EQ(m_result.delay, 0u);
    EXPECT_EQ(m_result.total, 1000000u);
}

TEST_F(RateLimiterTest, InsideTheWindowTheAverageIsHeldToTheLimit)
{
    ASSERT_TRUE(m_limiter.Consume(1, 1024, m_result));
    Advance(100);
    EXPECT_FALSE(m_limiter.Consume(1, 1024, m_result));
    EXPECT_FALSE(m_result.accepted);
    EXPECT_EQ(m_result.total, 2048u);
    EXPECT_EQ(m_result.delay, 1900u); // 2048 - 102.4 bytes allowed, at 1024 bytes per second
    // The refused bytes were not counted: once the delay has passed, the same request goes through.
    Advance(1900);
    EXPECT_TRUE(m_limiter.Consume(1, 1024, m_result));
    EXPECT_EQ(m_result.total, 2048u);
    Advance(500);
    EXPECT_FALSE(m_limiter.Consume(1, 1024, m_result));
    EXPECT_EQ(m_result.delay, 500u);
}

TEST_F(RateLimiterTest, IdleGapOrNewLimitRestartsTheWindow)
{
    ASSERT_TRUE(m_limiter.Consume(1, 1024, m_result));
    Advance(100);
    ASSERT_FALSE(m_limiter.Consume(1, 1024, m_result));
    // 1024 bytes take 1000 ms at this limit; a gap above 4000 ms starts over.
    Advance(4001);
    EXPECT_TRUE(m_limiter.Consume(1, 1024, m_result));
    EXPECT_EQ(m_result.total, 1024u);
    EXPECT_EQ(m_result.elapsed, 0u);
    Advance(10);
    EXPECT_TRUE(m_limiter.Consume(2, 1024, m_result));
    EXPECT_EQ(m_result.total, 1024u);
}

TEST_F(RateLimiterTest, ClockGoingBackwardsCountsAsNoTime)
{
    ASSERT_TRUE(m_limiter.Consume(1, 1024, m_result));
    m_now -= 1000 * kMillisecond;
    Platform::SetSystemTimeForTesting(m_now);
    EXPECT_FALSE(m_limiter.Consume(1, 1024, m_result));
    EXPECT_EQ(m_result.elapsed, 0u);
}
}
