#include "IO/VHandle.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

TEST(VHandle, CloseKeepsTheLastErrorAndHoldsNoneAfterwards)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    VHandle holder(event);
    SetLastError(ERROR_DISK_FULL);
    holder.Close();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(holder.Get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(SetEvent(event));
    holder.Close();
}

TEST(VHandle, DestructionClosesTheHandle)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    {
        VHandle holder(event);
        EXPECT_TRUE(SetEvent(holder.Get()));
    }
    EXPECT_FALSE(SetEvent(event));
}

TEST(VHandle, EmptyHoldersAreLeftAlone)
{
    for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE})
    {
        VHandle holder(none);
        SetLastError(ERROR_ACCESS_DENIED);
        holder.Close();
        EXPECT_EQ(holder.Get(), none);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}
