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

    // A holder of nothing closes nothing: a close of a null handle would leave ERROR_INVALID_HANDLE behind.
    EXPECT_FALSE(CloseServiceHandle(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(ERROR_SUCCESS);
    {
        VServiceHandle none(nullptr);
        EXPECT_EQ(none.Get(), nullptr);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}
