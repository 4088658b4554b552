#include "IO/VFullPath.h"
#include "IO/VNotificationSink.h"

#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
class CountingSink : public VNotificationSink
{
public:
    LRESULT OnMessage(UINT message, WPARAM, LPARAM) override
    {
        messages.push_back(message);
        threads.push_back(GetCurrentThreadId());
        if (message == WM_USER + 1 && messages.size() == 1)
            SetTimer(GetWindow(), 9, 10, nullptr);
        return 0;
    }
    LRESULT OnTimer(UINT_PTR id) override
    {
        KillTimer(GetWindow(), id);
        timers.push_back(id);
        PostQuitMessage(0);
        return 0;
    }

    std::vector<UINT> messages;
    std::vector<DWORD> threads;
    std::vector<UINT_PTR> timers;
};

void Pump()
{
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0))
        DispatchMessageW(&message);
}

TEST(VNotificationSink, NotificationsAndTimersRunOnTheOwnerThread)
{
    CountingSink sink;
    ASSERT_TRUE(sink.Create());
    HWND first = sink.GetWindow();
    ASSERT_TRUE(sink.Create());
    EXPECT_EQ(sink.GetWindow(), first);
    std::thread([&] { sink.Notify(); }).join();
    Pump();
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0], WM_USER + 1);
    EXPECT_EQ(sink.threads[0], GetCurrentThreadId());
    EXPECT_EQ(sink.timers, std::vector<UINT_PTR> {9});
    sink.Destroy();
    EXPECT_FALSE(IsWindow(first));
}

TEST(VNotificationSink, CreatingOnAnotherThreadClosesTheFirstWindowThroughItsOwner)
{
    CountingSink sink;
    std::atomic<HWND> first {nullptr};
    std::atomic<bool> done {false};
    std::thread owner([&] {
        ASSERT_TRUE(sink.Create());
        first = sink.GetWindow();
        MSG message;
        while (!done)
            if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
            else
                Sleep(1);
    });
    while (first == nullptr)
        Sleep(1);
    ASSERT_TRUE(sink.Create());
    EXPECT_NE(sink.GetWindow(), first.load());
    EXPECT_FALSE(IsWindow(first));
    done = true;
    owner.join();
}

TEST(VFullPath, CanonicalPathsHaveAnUpperCaseDrive)
{
    VReportMessageParams report;
    VUnicodeString path;
    ASSERT_TRUE(VGetFullPathName(u"c:\\a\\..\\b", path, report));
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(path)), u"c:\\b");
    ASSERT_TRUE(VGetCanonicalPath(u"c:\\", path, report));
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(path)), u"C:\\");
    EXPECT_FALSE(VGetCanonicalPath(u"c:\\missing\\file", path, report));
    EXPECT_EQ(report.GetMessageId(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(VGetFullPathName(u"", path, report));
    EXPECT_EQ(report.GetMessageId(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}
}

namespace
{
TEST(VNotificationSink, DestroyAfterTheOwnerThreadEndedDoesNotWait)
{
    CountingSink sink;
    std::thread([&] { ASSERT_TRUE(sink.Create()); }).join();
    sink.Destroy();
    EXPECT_EQ(sink.GetWindow(), nullptr);
}
}
