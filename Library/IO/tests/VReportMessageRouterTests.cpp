#include "RecordingDestination.h"
#include "TestRouter.h"

#include "IO/VReportMessageParams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
class RouterTest : public ::testing::Test
{
protected:
    RouterTest()
    {
        m_destination.AddTopic(0, u"err ");
        m_destination.AddTopic(100, u"conn");
        g_testRouter = &m_router;
    }
    ~RouterTest() override { g_testRouter = nullptr; }

    VReportMessageSimpleRouter m_router;
    RecordingDestination m_destination;
};

TEST_F(RouterTest, DestinationsGetWhatTheirTopicsList)
{
    VReportMessageParams message(5);
    m_router.ReportMessage(&message); // no destinations yet
    VLogEvent event;
    m_router.LogEvent(&event);

    EXPECT_EQ(m_router.AddDestination(&m_destination), 0);
    EXPECT_EQ(m_router.AddDestination(&m_destination), 1);
    message.SetTopic(100);
    m_router.ReportMessage(&message);
    EXPECT_EQ(m_destination.entries.size(), 2u);
    message.SetTopic(-1);
    m_router.ReportMessage(&message);
    message.SetTopic(101);
    m_router.ReportMessage(&message);
    EXPECT_EQ(m_destination.entries.size(), 2u);
    event.SetTopic(0);
    m_router.LogEvent(&event);
    EXPECT_EQ(m_destination.entries.size(), 4u);

    EXPECT_EQ(m_router.GetDestination(-1), nullptr);
    EXPECT_EQ(m_router.GetDestination(2), nullptr);
    EXPECT_EQ(m_router.GetDestination(1), &m_destination);
    m_router.RemoveDestination(&m_destination);
    EXPECT_EQ(m_router.GetDestinationCount(), 0);
    EXPECT_EQ(m_destination.GetTopicName(100), std::u16string(u"conn"));
    EXPECT_EQ(m_destination.GetTopicName(0), std::u16string(u"err "));
    EXPECT_EQ(m_destination.GetTopicName(7), std::u16string(u"Unknown"));
    m_destination.AddTopic(100, u"second");
    EXPECT_EQ(m_destination.GetTopicName(100), std::u16string(u"conn"));
    m_destination.AddTopic(9, u"a name far longer than thirty-one characters");
    EXPECT_EQ(std::u16string(m_destination.GetTopicName(9)).size(), 31u);
    m_destination.RemoveAllTopics();
    EXPECT_FALSE(m_destination.IsTopicEnabled(0));
}

TEST_F(RouterTest, RoutingHelpersSetTopicsAndCopies)
{
    m_router.AddDestination(&m_destination);
    VReportMessageParams message(5);
    message.SetTopic(3);
    RouteReportMessageCopy(100, &message);
    EXPECT_EQ(message.GetTopic(), 3);
    ASSERT_EQ(m_destination.entries.size(), 1u);
    EXPECT_EQ(m_destination.entries[0].topic, 100);

    RouteReportMessage(0, &message);
    EXPECT_EQ(message.GetTopic(), 0);
    RouteErrorMessage(5);
    RouteMessageWithStrings(100, 5, u"a", u"b");
    ASSERT_EQ(m_destination.entries.size(), 4u);
    EXPECT_EQ(m_destination.entries[2].topic, 0);
    EXPECT_EQ(m_destination.entries[2].id, 5u);

    g_testRouter = nullptr;
    RouteErrorMessage(5);
    EXPECT_EQ(m_destination.entries.size(), 4u);
}

TEST_F(RouterTest, DestinationsChangeWhileOtherThreadsRoute)
{
    m_router.AddDestination(&m_destination);
    std::atomic<bool> stop {false};
    std::thread router([&] {
        VReportMessageParams message(5);
        while (!stop)
        {
            message.SetTopic(0);
            m_router.ReportMessage(&message);
        }
    });
    for (int i = 0; i < 200; ++i)
    {
        RecordingDestination extra;
        extra.AddTopic(0, u"err ");
        m_router.AddDestination(&extra);
        m_destination.RemoveAllTopics();
        m_destination.AddTopic(0, u"err ");
        m_router.RemoveDestination(&extra);
    }
    stop = true;
    router.join();
    EXPECT_EQ(m_router.GetDestinationCount(), 1);
}

// A reload of the log settings replaces a destination's topics while connections log: a topic that stays on never
// looks off in between, or the lines logged at that moment would be lost without a word.
TEST_F(RouterTest, TopicsReplacedWhileOtherThreadsRouteLoseNoLineOfATopicThatStays)
{
    m_router.AddDestination(&m_destination);
    constexpr int kMessages = 200000;
    std::atomic<bool> done {false};
    std::thread router([&] {
        VReportMessageParams message(5);
        for (int i = 0; i < kMessages; ++i)
        {
            message.SetTopic(100);
            m_router.ReportMessage(&message);
        }
        done = true;
    });
    int replaced = 0;
    for (bool last = false; !last; ++replaced)
    {
        last = done;
        m_destination.SetTopics({{0, u"err "}, {100, u"conn"}, {replaced % 2 == 0 ? 101 : 102, u"more"}});
    }
    router.join();
    EXPECT_EQ(m_destination.entries.size(), static_cast<size_t>(kMessages)) << replaced << " replacements";
    EXPECT_EQ(m_destination.GetTopicName(100), std::u16string(u"conn"));
    EXPECT_FALSE(m_destination.IsTopicEnabled(3));
}
}
