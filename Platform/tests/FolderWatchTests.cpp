#include "TestSystemRoot.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace
{
// A fresh folder of the test's system root.
std::string NewFolder(const char* name)
{
    const std::string folder = TestSystemRoot() + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

void WriteText(const std::string& path, const char* text)
{
    std::ofstream(path, std::ios::app) << text;
}

bool Signalled(HANDLE handle)
{
    return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}
}

TEST(FolderWatch, SignalsUntilRearmedAndKeepsChangesMadeMeanwhile)
{
    const std::string folder = NewFolder("watched");
    HANDLE watch = FindFirstChangeNotificationW(Utf8ToUtf16(folder).c_str(), FALSE,
                                                FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
    ASSERT_NE(watch, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Signalled(watch));

    WriteText(folder + "/deny.txt", "10.0.0.1\n");
    EXPECT_EQ(WaitForSingleObject(watch, 5000), WAIT_OBJECT_0);
    // It stays signalled until re-armed, and a re-arm with nothing new leaves it quiet.
    EXPECT_TRUE(Signalled(watch));
    ASSERT_TRUE(FindNextChangeNotification(watch));
    EXPECT_FALSE(Signalled(watch));

    // An edit of an existing file is a last-write change.
    WriteText(folder + "/deny.txt", "10.0.0.2\n");
    EXPECT_EQ(WaitForSingleObject(watch, 5000), WAIT_OBJECT_0);
    // A change made between the signal and the re-arm signals again at once.
    WriteText(folder + "/other.txt", "x");
    ASSERT_TRUE(FindNextChangeNotification(watch));
    EXPECT_TRUE(Signalled(watch));
    ASSERT_TRUE(FindNextChangeNotification(watch));
    EXPECT_FALSE(Signalled(watch));

    // A file written elsewhere and renamed into place, as an editor saves.
    const std::string outside = NewFolder("outside") + "/primes.txt";
    WriteText(outside, "x");
    ASSERT_EQ(std::rename(outside.c_str(), (folder + "/primes.txt").c_str()), 0);
    EXPECT_EQ(WaitForSingleObject(watch, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(FindNextChangeNotification(watch));
    std::filesystem::remove(folder + "/primes.txt");
    EXPECT_EQ(WaitForSingleObject(watch, 5000), WAIT_OBJECT_0);

    EXPECT_TRUE(FindCloseChangeNotification(watch));
    EXPECT_FALSE(FindNextChangeNotification(watch));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(FolderWatch, TheFilterDecidesWhatCounts)
{
    const std::string folder = NewFolder("filtered");
    WriteText(folder + "/users.db", "x");
    struct Case
    {
        DWORD filter;
        void (*change)(const std::string& folder);
        bool counts;
    };
    const Case cases[] = {
        {FILE_NOTIFY_CHANGE_FILE_NAME, [](const std::string& f) { std::filesystem::create_directory(f + "/sub"); },
         false},
        {FILE_NOTIFY_CHANGE_DIR_NAME, [](const std::string& f) { std::filesystem::create_directory(f + "/sub"); },
         true},
        {FILE_NOTIFY_CHANGE_FILE_NAME, [](const std::string& f) { WriteText(f + "/users.db", "y"); }, false},
        {FILE_NOTIFY_CHANGE_SECURITY, [](const std::string& f) { chmod((f + "/users.db").c_str(), 0644); }, true},
        {FILE_NOTIFY_CHANGE_LAST_WRITE, [](const std::string& f) { chmod((f + "/users.db").c_str(), 0600); }, false},
    };
    for (const Case& c : cases)
    {
        std::filesystem::remove_all(folder + "/sub");
        HANDLE watch = FindFirstChangeNotificationW(Utf8ToUtf16(folder).c_str(), FALSE, c.filter);
        ASSERT_NE(watch, INVALID_HANDLE_VALUE);
        c.change(folder);
        // A change that does not count leaves the handle quiet; 200 ms is ample for inotify, which queues the
        // event before the changing call returns.
        EXPECT_EQ(WaitForSingleObject(watch, c.counts ? 5000 : 200) == WAIT_OBJECT_0, c.counts)
            << "filter " << c.filter;
        CloseHandle(watch);
    }
}

TEST(FolderWatch, RefusesWhatItCannotWatch)
{
    const std::string folder = NewFolder("refusals");
    WriteText(folder + "/file", "x");
    struct Case
    {
        std::string path;
        BOOL subtree;
        DWORD filter;
        DWORD error;
    };
    const Case cases[] = {
        {folder + "/missing", FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, ERROR_FILE_NOT_FOUND},
        {folder + "/file", FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, ERROR_DIRECTORY},
        {folder, TRUE, FILE_NOTIFY_CHANGE_FILE_NAME, ERROR_NOT_SUPPORTED},
        {folder, FALSE, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(FindFirstChangeNotificationW(Utf8ToUtf16(c.path).c_str(), c.subtree, c.filter),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
}

namespace
{
LRESULT IgnoreMessages(HWND, UINT, WPARAM, LPARAM)
{
    return 0;
}
}

TEST(MessageWait, WakesForHandlesForPostedMessagesTimersAndQuit)
{
    WNDCLASSW windowClass {};
    windowClass.lpfnWndProc = IgnoreMessages;
    windowClass.lpszClassName = u"MessageWaitTest";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, u"MessageWaitTest", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE handles[] = {first, second};
    MSG message;

    EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, FALSE, 50, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));

    SetEvent(second);
    EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // The auto-reset event's signal was taken by the wait.
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A message posted from another thread while the wait sleeps.
    std::thread poster([window] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PostMessageW(window, WM_USER + 1, 7, 0);
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
    poster.join();
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_USER + 1u);
    EXPECT_EQ(message.wParam, 7u);
    // Without a wake mask the queue is not waited for.
    PostMessageW(window, WM_USER + 2, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, FALSE, 50, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));

    // A window timer falls due with nobody writing to the queue.
    ASSERT_EQ(SetTimer(window, 1, 100, nullptr), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_TIMER));
    KillTimer(window, 1);

    PostQuitMessage(3);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));

    EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, TRUE, 0, QS_ALLINPUT), WAIT_FAILED);
    DestroyWindow(window);
    CloseHandle(first);
    CloseHandle(second);
}

TEST(MessageWait, AFolderWatchWakesTheMessageLoop)
{
    const std::string folder = NewFolder("loop");
    HANDLE watch = FindFirstChangeNotificationW(Utf8ToUtf16(folder).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_NE(watch, INVALID_HANDLE_VALUE);
    std::thread writer([folder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WriteText(folder + "/new", "x");
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &watch, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
    writer.join();
    CloseHandle(watch);
}
