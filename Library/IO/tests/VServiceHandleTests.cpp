#include "IO/VServiceHandle.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

TEST(VServiceHandle, ClosesItsHandleAndLeavesNoneAlone)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    {
        VServiceHandle holder(manager);
        EXPECT_EQ(holder.Get(), manager);
    }
    EXPECT_FALSE(CloseServiceHandle(manager));
    VServiceHandle none(nullptr);
}
