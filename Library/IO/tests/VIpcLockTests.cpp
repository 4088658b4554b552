#include "IO/VIpcLock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(VIpcLock, TheSecondOfOneNameFindsTheFirstAndAsksItToRaiseItsWindow)
{
    VIpcLock first(u"{B0C1D2E3-0000-4000-8000-1234567890AB}");
    ASSERT_TRUE(first.IsValid());
    EXPECT_FALSE(first.AlreadyExisted());
    VIpcLock second(u"{B0C1D2E3-0000-4000-8000-1234567890AB}");
    ASSERT_TRUE(second.IsValid());
    EXPECT_TRUE(second.AlreadyExisted());

    // Nobody serves the requests yet.
    EXPECT_FALSE(second.AskToRaiseWindow(u"Dravik"));
    std::vector<std::u16string> asked;
    {
        const VRaiseWindowServer server(first, [&asked](const std::u16string& title) {
            asked.push_back(title);
            return title == u"Dravik";
        });
        EXPECT_TRUE(second.AskToRaiseWindow(u"Dravik"));
        EXPECT_FALSE(second.AskToRaiseWindow(u"Other caption"));
    }
    EXPECT_EQ(asked, (std::vector<std::u16string> {u"Dravik", u"Other caption"}));
    // The server is gone with its object.
    EXPECT_FALSE(second.AskToRaiseWindow(u"Dravik"));

    EXPECT_TRUE(first.Lock());
    EXPECT_TRUE(first.IsLocked());
    first.Unlock();
    EXPECT_FALSE(first.IsLocked());
}
