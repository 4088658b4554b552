/*
 * Checks that messages reach a window only through the loop of the thread that made it, and that a
 * window does not outlive that thread. A window procedure records what it is handed in a shared
 * list, and the first test compares that list with the expected order after its loop has ended.
 * Other threads may post to a window but not destroy it.
 */
#include "Win32/Errors.h"
#include "Win32/Synch.h"
#include "Win32/Window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
// Filled by RecordMessage and read by the test without a lock, because dispatching happens on the
// test's own thread. Nothing clears it, so a second test that used it would find these entries.
std::vector<UINT> g_seen;

LRESULT RecordMessage(HWND, UINT message, WPARAM wParam, LPARAM)
{
    // A timer is stored as 0x10000 plus its id, so timer 5 becomes 0x10005 and cannot be mistaken
    // for a message number, which stays below 0x10000 here.
    g_seen.push_back(message == WM_TIMER ? static_cast<UINT>(0x10000 + wParam) : message);
    if (message == WM_USER + 2)
        PostQuitMessage(7);
    return 0;
}

TEST(Windows, PostedMessagesAndTimersRunOnTheOwnerThread)
{
    WNDCLASSW windowClass {};
    windowClass.lpfnWndProc = RecordMessage;
    windowClass.lpszClassName = u"Test Window";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    EXPECT_EQ(RegisterClassW(&windowClass), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    // The name differs from the registered one in case only, so this also checks that the class
    // lookup ignores case.
    HWND window = CreateWindowExW(0, u"test window", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, 42);
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), 42);
    ASSERT_EQ(SetTimer(window, 5, 10, nullptr), 5u);

    std::thread poster([&] {
        PostMessageW(window, WM_USER + 1, 0, 0);
        EXPECT_FALSE(DestroyWindow(window));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    });
    // Joining before the loop starts puts the posted message in the queue first, which makes the
    // order of g_seen predictable.
    poster.join();

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0))
    {
        DispatchMessageW(&message);
        // Three entries are the posted message and two ticks of the timer, which shows that it
        // repeats. The message posted now makes RecordMessage call PostQuitMessage(7); GetMessageW
        // then returns 0 and the loop ends with 7 in wParam.
        if (g_seen.size() == 3)
        {
            KillTimer(window, 5);
            PostMessageW(window, WM_USER + 2, 0, 0);
        }
    }
    EXPECT_EQ(message.wParam, 7u);
    ASSERT_GE(g_seen.size(), 4u);
    // This also requires that creating the window sent nothing to the procedure.
    EXPECT_EQ(g_seen[0], WM_USER + 1);
    EXPECT_EQ(g_seen[1], 0x10005u);
    EXPECT_EQ(g_seen.back(), WM_USER + 2);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(g_seen.back(), WM_DESTROY);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}
}

namespace
{
TEST(Windows, AThreadsWindowsEndWithIt)
{
    WNDCLASSW windowClass {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.lpszClassName = u"Short-lived";
    ASSERT_NE(RegisterClassW(&windowClass), 0);
    HWND window = nullptr;
    std::thread([&] {
        window = CreateWindowExW(0, u"Short-lived", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }).join();
    ASSERT_NE(window, nullptr);
    // The thread has been joined by now, so its end must already have removed the window.
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
}
}
