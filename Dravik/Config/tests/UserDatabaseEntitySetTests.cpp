#include "Config/UserDatabaseEntitySet.h"

#include <gtest/gtest.h>

TEST(UserDatabaseEntitySet, KeepsInsertionOrderWithoutDuplicates)
{
    int a = 0, b = 0, c = 0;
    UserDatabaseEntitySet<int*> set;
    EXPECT_TRUE(set.Insert(&a));
    EXPECT_TRUE(set.Insert(&b));
    EXPECT_FALSE(set.Insert(&a));
    EXPECT_TRUE(set.Insert(&c));
    ASSERT_EQ(set.Count(), 3u);

    EXPECT_TRUE(set.Remove(&a));
    EXPECT_FALSE(set.Remove(&a));
    ASSERT_EQ(set.Count(), 2u);
    EXPECT_EQ(set.At(0), &b);
    EXPECT_EQ(set.At(1), &c);

    UserDatabaseEntitySet<int*> copy(set);
    copy.Insert(&a);
    EXPECT_EQ(set.Count(), 2u);
    EXPECT_EQ(copy.At(2), &a);
}
