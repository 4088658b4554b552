// Folder change notifications and directory change reads, on real folders of the test's system root.

#include "TestSystemRoot.h"
#include "Token.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{
// A fresh folder of the test's system root.
std::string NewFolder(const char* name)
{
    // Tests pass their own folder names, so the files of one do not show up as changes in the
    // watch of another.
    const std::string folder = TestSystemRoot() + "/" + name;
    // Leftovers of an earlier run would turn an expected creation into a mere modification. A
    // folder that is not there yet is no error for remove_all.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Append mode creates a missing file and extends an existing one, so the same helper produces
// additions and modifications. The temporary stream is closed at the end of the statement, so the
// text has been written out when the function returns.
void WriteText(const std::string& path, const char* text)
{
    std::ofstream(path, std::ios::app) << text;
}

// A zero timeout polls the handle without blocking.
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
    // The folder was created before the watch, so its own creation must not count as a change.
    EXPECT_FALSE(Signalled(watch));

    // Creating the file is a name change and filling it is a last-write change, so this one call
    // can raise several events. The single re-arm below must still leave the handle quiet.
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
    // The first re-arm used up the change to other.txt, so this one finds nothing pending.
    ASSERT_TRUE(FindNextChangeNotification(watch));
    EXPECT_FALSE(Signalled(watch));

    // A file written elsewhere and renamed into place, as an editor saves.
    const std::string outside = NewFolder("outside") + "/primes.txt";
    WriteText(outside, "x");
    // The text was written outside the watched folder, so what happens inside it is a name
    // appearing. Both folders lie under the same system root, which keeps the rename within what
    // std::rename can do.
    ASSERT_EQ(std::rename(outside.c_str(), (folder + "/primes.txt").c_str()), 0);
    EXPECT_EQ(WaitForSingleObject(watch, 5000), WAIT_OBJECT_0);
    // Without this re-arm the wait after the removal would pass on the signal left by the rename.
    ASSERT_TRUE(FindNextChangeNotification(watch));
    std::filesystem::remove(folder + "/primes.txt");
    EXPECT_EQ(WaitForSingleObject(watch, 5000), WAIT_OBJECT_0);

    EXPECT_TRUE(FindCloseChangeNotification(watch));
    EXPECT_FALSE(FindNextChangeNotification(watch));
    // The error is read directly after the refused call, before another API call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(FolderWatch, TheFilterDecidesWhatCounts)
{
    const std::string folder = NewFolder("filtered");
    // The file exists before any watch starts, so the rows that write to it or change its mode
    // test edits and not a creation.
    WriteText(folder + "/users.db", "x");
    struct Case
    {
        DWORD filter;
        // The lambdas capture nothing, which lets them convert to plain function pointers; the
        // folder therefore comes in as an argument.
        void (*change)(const std::string& folder);
        // Picks both the expected outcome and the timeout: up to 5000 ms for a change that must
        // arrive, 200 ms for one that must not.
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
        // The first two rows both create "sub". If it were still there, create_directory would do
        // nothing in the second row and no event would come. Removing it before the watch opens
        // keeps the removal itself from counting.
        std::filesystem::remove_all(folder + "/sub");
        HANDLE watch = FindFirstChangeNotificationW(Utf8ToUtf16(folder).c_str(), FALSE, c.filter);
        ASSERT_NE(watch, INVALID_HANDLE_VALUE);
        c.change(folder);
        // A change that does not count leaves the handle quiet; 200 ms is ample for inotify, which queues the
        // event before the changing call returns.
        EXPECT_EQ(WaitForSingleObject(watch, c.counts ? 5000 : 200) == WAIT_OBJECT_0, c.counts)
            << "filter " << c.filter;
        // A new watch for each row means that no pending change carries over to the next filter.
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
    // Each row has one thing wrong and is otherwise acceptable, so the error can be tied to that
    // one cause. The file row, for example, names an existing path and must give ERROR_DIRECTORY,
    // not ERROR_FILE_NOT_FOUND.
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
// The test takes its messages with PeekMessageW and dispatches none of them, so the window needs
// no behaviour of its own.
LRESULT IgnoreMessages(HWND, UINT, WPARAM, LPARAM)
{
    return 0;
}
}

// The wait returns WAIT_OBJECT_0 plus the index of the signalled handle, or plus the number of
// handles when the queue has input. With two handles, 0 and 1 mean the events and 2 means a
// message; with no handles a message gives 0.
TEST(MessageWait, WakesForHandlesForPostedMessagesTimersAndQuit)
{
    WNDCLASSW windowClass {};
    windowClass.lpfnWndProc = IgnoreMessages;
    windowClass.lpszClassName = u"MessageWaitTest";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, u"MessageWaitTest", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // Both events are auto-reset and start unsignalled, so a successful wait on one also clears
    // it.
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE handles[] = {first, second};
    MSG message;

    // Neither event is set and nothing is queued, so the wait must run its full 50 ms. This also
    // shows that creating the window left no input behind that would disturb the later steps.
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
    // The join comes before the next ASSERT, because a failing ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    poster.join();
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_USER + 1u);
    EXPECT_EQ(message.wParam, 7u);
    // Without a wake mask the queue is not waited for.
    PostMessageW(window, WM_USER + 2, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, FALSE, 50, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The message that the zero mask ignored is still queued. It has to be taken out here, or it
    // would end the timer wait below at once.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));

    // A window timer falls due with nobody writing to the queue.
    ASSERT_EQ(SetTimer(window, 1, 100, nullptr), 1u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
    // The clock starts after SetTimer, so slightly less than the 100 ms period may be measured.
    // The bound of 90 ms allows for that and still rules out an immediate wake.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_TIMER));
    // A window timer repeats, so another WM_TIMER could otherwise arrive ahead of the quit
    // message.
    KillTimer(window, 1);

    PostQuitMessage(3);
    // No handles are passed, so the message result is WAIT_OBJECT_0 + 0.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));

    // Asking for all handles at once is refused outright rather than reported as a timeout.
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
    // The thread holds its own copy of the folder name. The 50 ms delay gives the main thread time
    // to be asleep in the wait when the file appears.
    std::thread writer([folder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WriteText(folder + "/new", "x");
    });
    // The watch is handle 0, so WAIT_OBJECT_0 means the folder woke the wait; queue input would
    // have given WAIT_OBJECT_0 + 1.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &watch, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
    writer.join();
    CloseHandle(watch);
}

namespace
{
// A copy of one change record with its name in UTF-8, which stays valid when the next read
// overwrites the buffer.
struct Record
{
    DWORD action;
    std::string name;

    bool operator==(const Record&) const = default;
};

// Lets a failed expectation print the action and name in place of raw bytes.
std::ostream& operator<<(std::ostream& out, const Record& record)
{
    return out << "{" << record.action << ", " << record.name << "}";
}

// A directory opened for change reads on a port of its own, as the file server watches one.
class Watch
{
public:
    // The capacity is in bytes and the buffer is made of DWORDs, because ReadDirectoryChangesW
    // needs DWORD alignment. A capacity of 64 gives 16 elements, and Issue multiplies back to 64
    // bytes.
    explicit Watch(const std::string& folder, DWORD capacity = 8192) : m_buffer(capacity / sizeof(DWORD))
    {
        // Opening a directory takes FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OVERLAPPED lets a
        // read stay pending and complete through the port.
        m_directory = CreateFileW(Utf8ToUtf16(folder).c_str(), FILE_LIST_DIRECTORY, 7, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        EXPECT_NE(m_directory, INVALID_HANDLE_VALUE);
        // Ties the directory to the port under key 77, which Wait checks on each completion it
        // takes.
        EXPECT_EQ(CreateIoCompletionPort(m_directory, m_port, 77, 0), m_port);
    }

    ~Watch()
    {
        // A test that closes the directory itself sets the handle to INVALID_HANDLE_VALUE so that
        // it is not closed twice. The handles go before the buffer and the OVERLAPPED, which a
        // pending read still refers to.
        if (m_directory != INVALID_HANDLE_VALUE)
            CloseHandle(m_directory);
        CloseHandle(m_port);
    }

    // Starts one read and returns at once; TRUE means that it was accepted, and its records come
    // later through Wait. Call it only when no earlier read is pending, since it resets the shared
    // OVERLAPPED and reuses the buffer.
    BOOL Issue(BOOL subtree = FALSE, DWORD filter = 0x17F)
    {
        m_overlapped = OVERLAPPED {};
        return ReadDirectoryChangesW(m_directory, m_buffer.data(), static_cast<DWORD>(m_buffer.size() * sizeof(DWORD)),
                                     subtree, filter, nullptr, &m_overlapped, nullptr);
    }

    // Waits for the read's completion: its error and the records it brought.
    DWORD Wait(std::vector<Record>& records, DWORD& bytes, DWORD milliseconds = 5000)
    {
        ULONG_PTR key = 0;
        OVERLAPPED* done = nullptr;
        const BOOL ok = GetQueuedCompletionStatus(m_port, &bytes, &key, &done, milliseconds);
        // A null OVERLAPPED means that no completion was taken from the port. The read is then
        // still pending, and a later Wait can collect it without another Issue.
        if (done == nullptr)
            return WAIT_TIMEOUT;
        EXPECT_EQ(done, &m_overlapped);
        EXPECT_EQ(key, 77u);
        // A completion was taken but the read itself failed, so the last error tells why it ended.
        if (!ok)
            return GetLastError();
        const BYTE* at = reinterpret_cast<const BYTE*>(m_buffer.data());
        // Zero bytes is a success without records, so the buffer is not looked at. The byte count
        // does not shrink in the loop; the walk ends at the record whose NextEntryOffset is 0.
        while (bytes > 0)
        {
            const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
            // FileNameLength counts bytes and the name has no terminator: "new.txt" is 14 bytes,
            // which makes 7 characters.
            records.push_back({record->Action, Utf16ToUtf8(std::u16string_view(
                                                   record->FileName, record->FileNameLength / sizeof(WCHAR)))});
            if (record->NextEntryOffset == 0)
                break;
            // The offset is relative to the current record, not to the start of the buffer.
            at += record->NextEntryOffset;
        }
        return ERROR_SUCCESS;
    }

    // Reads until the records gathered so far satisfy the test, or nothing more comes.
    std::vector<Record> ReadUntil(const std::function<bool(const std::vector<Record>&)>& enough, BOOL subtree = FALSE,
                                  DWORD filter = 0x17F)
    {
        std::vector<Record> records;
        // The test is put to the empty list first and then after each completed read, with the
        // records of all reads gathered in one list. A refused read, a failed one or a timeout
        // ends the loop with what has come so far, so callers check the result again. After a
        // timeout the last read is still pending.
        while (!enough(records))
        {
            DWORD bytes = 0;
            if (!Issue(subtree, filter) || Wait(records, bytes) != ERROR_SUCCESS)
                break;
        }
        return records;
    }

    // Open to the tests, because one of them closes the directory while a read is pending.
    HANDLE m_directory;
    HANDLE m_port;
    // Wait recognises the read by the address of this member, so the object must stay in place
    // while a read is pending.
    OVERLAPPED m_overlapped {};
    std::vector<DWORD> m_buffer;
};

bool Has(const std::vector<Record>& records, const Record& wanted)
{
    return std::find(records.begin(), records.end(), wanted) != records.end();
}
}

TEST(DirectoryChanges, NamesContentAndRenamesArriveAsRecords)
{
    const std::string folder = NewFolder("changes");
    WriteText(folder + "/old.txt", "x");
    Watch watch(folder);
    ASSERT_TRUE(watch.Issue());
    DWORD bytes = 0;
    std::vector<Record> records;
    // Nothing happens until something changes.
    EXPECT_EQ(watch.Wait(records, bytes, 200), static_cast<DWORD>(WAIT_TIMEOUT));

    // The read that timed out above is still pending, and this write completes it.
    WriteText(folder + "/new.txt", "data");
    ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
    // Only the first record is fixed: writing the text may add a modification after the addition.
    EXPECT_EQ(records.front(), (Record {FILE_ACTION_ADDED, "new.txt"}));

    // No read is pending here. The change has to be kept by the open directory until ReadUntil
    // issues the next read.
    ASSERT_EQ(std::rename((folder + "/old.txt").c_str(), (folder + "/renamed.txt").c_str()), 0);
    records = watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_RENAMED_NEW_NAME, "renamed.txt"}); });
    // The two halves of a rename come together, old name first.
    const auto old = std::find(records.begin(), records.end(), Record {FILE_ACTION_RENAMED_OLD_NAME, "old.txt"});
    ASSERT_NE(old, records.end());
    // The old name could be the last record gathered, and the next line reads the one after it.
    ASSERT_NE(old + 1, records.end());
    EXPECT_EQ(*(old + 1), (Record {FILE_ACTION_RENAMED_NEW_NAME, "renamed.txt"}));

    WriteText(folder + "/renamed.txt", "more");
    records = watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_MODIFIED, "renamed.txt"}); });
    EXPECT_TRUE(Has(records, {FILE_ACTION_MODIFIED, "renamed.txt"}));

    std::filesystem::remove(folder + "/renamed.txt");
    records = watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_REMOVED, "renamed.txt"}); });
    EXPECT_TRUE(Has(records, {FILE_ACTION_REMOVED, "renamed.txt"}));

    // Moves across the edge of the watched directory are a removal and an addition.
    const std::string outside = NewFolder("changes-outside");
    WriteText(outside + "/in.txt", "x");
    ASSERT_EQ(std::rename((outside + "/in.txt").c_str(), (folder + "/in.txt").c_str()), 0);
    records = watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_ADDED, "in.txt"}); });
    EXPECT_TRUE(Has(records, {FILE_ACTION_ADDED, "in.txt"}));
    ASSERT_EQ(std::rename((folder + "/new.txt").c_str(), (outside + "/new.txt").c_str()), 0);
    records = watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_REMOVED, "new.txt"}); });
    EXPECT_TRUE(Has(records, {FILE_ACTION_REMOVED, "new.txt"}));
}

TEST(DirectoryChanges, TheFilterAndTheSubtreeFlagDecideWhatIsSeen)
{
    const std::string folder = NewFolder("filtered-changes");
    {
        // Folder names only: a new file is not reported, a new folder is.
        Watch watch(folder);
        ASSERT_TRUE(watch.Issue(FALSE, FILE_NOTIFY_CHANGE_DIR_NAME));
        // The file is made before the folder, so a wrongly reported file would be in the list and
        // break the exact comparison below.
        WriteText(folder + "/file.txt", "x");
        std::filesystem::create_directory(folder + "/sub");
        std::vector<Record> records;
        DWORD bytes = 0;
        ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(records, (std::vector<Record> {{FILE_ACTION_ADDED, "sub"}}));
    }
    {
        // A subtree watch names entries below with their folders, also in folders made after it started.
        Watch watch(folder);
        ASSERT_TRUE(watch.Issue(TRUE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME));
        WriteText(folder + "/sub/deep.txt", "x");
        std::vector<Record> records;
        DWORD bytes = 0;
        ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
        // Names are relative to the watched folder and joined with a backslash, although the file
        // was written with forward slashes.
        EXPECT_EQ(records.front(), (Record {FILE_ACTION_ADDED, "sub\\deep.txt"}));
        std::filesystem::create_directory(folder + "/sub/later");
        records = watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_ADDED, "sub\\later"}); }, TRUE);
        // Gives the watch time to take in the new folder before a file appears in it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteText(folder + "/sub/later/x.txt", "x");
        std::vector<Record> more =
            watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_ADDED, "sub\\later\\x.txt"}); }, TRUE);
        EXPECT_TRUE(Has(more, {FILE_ACTION_ADDED, "sub\\later\\x.txt"}));
    }
    {
        // Without the subtree flag only the directory's own entries count.
        Watch watch(folder);
        ASSERT_TRUE(watch.Issue(FALSE, FILE_NOTIFY_CHANGE_FILE_NAME));
        // Written before top.txt, so that a wrongly reported entry from below would show up in the
        // comparison. The filter leaves out last writes, so top.txt yields one record although
        // text is written to it.
        WriteText(folder + "/sub/ignored.txt", "x");
        WriteText(folder + "/top.txt", "x");
        std::vector<Record> records;
        DWORD bytes = 0;
        ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(records, (std::vector<Record> {{FILE_ACTION_ADDED, "top.txt"}}));
    }
}

TEST(DirectoryChanges, MoreChangesThanTheBufferHoldsCompleteWithNoBytes)
{
    const std::string folder = NewFolder("overflowing");
    // A record takes 12 bytes plus two for each character of its name. "file0" needs 22, padded to
    // 24, so two such records fit in 64 bytes and a third does not, while ten files are created
    // below.
    Watch watch(folder, 64);
    ASSERT_TRUE(watch.Issue());
    WriteText(folder + "/a", "x");
    std::vector<Record> records;
    DWORD bytes = 0;
    ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
    // Changes made while no read waits are kept up to the buffer's size; beyond it they are lost.
    for (int i = 0; i < 10; ++i)
        WriteText(folder + "/file" + std::to_string(i), "x");
    // Lets the ten creations be gathered while no read is pending, so that the next read meets the
    // overflow.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(watch.Issue());
    // Wait appends, so the records of the first read must go before the list can show that this
    // one brought none.
    records.clear();
    ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(records.empty());
    // The watch goes on.
    ASSERT_TRUE(watch.Issue());
    WriteText(folder + "/b", "x");
    ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(Has(records, {FILE_ACTION_ADDED, "b"}));
}

TEST(DirectoryChanges, ClosingOrDeletingTheDirectoryEndsTheRead)
{
    const std::string folder = NewFolder("closing");
    {
        Watch watch(folder);
        ASSERT_TRUE(watch.Issue());
        // A second read while one waits is refused.
        OVERLAPPED second {};
        DWORD word = 0;
        // Uses a buffer and an OVERLAPPED of its own, so the pending read's are left alone.
        EXPECT_FALSE(ReadDirectoryChangesW(watch.m_directory, &word, sizeof word, FALSE, 1, nullptr, &second, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        ASSERT_TRUE(CloseHandle(watch.m_directory));
        // Keeps the destructor from closing the handle a second time.
        watch.m_directory = INVALID_HANDLE_VALUE;
        std::vector<Record> records;
        DWORD bytes = 0;
        // The port is still open, so the aborted read is delivered there as a failed completion.
        EXPECT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    {
        Watch watch(folder);
        // The filter names last writes only, yet deleting the watched directory must still end the
        // read.
        ASSERT_TRUE(watch.Issue(FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE));
        std::filesystem::remove_all(folder);
        std::vector<Record> records;
        DWORD bytes = 0;
        EXPECT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // Files are not directories; reads need an OVERLAPPED.
    const std::string file = NewFolder("not-a-folder") + "/f";
    WriteText(file, "x");
    HANDLE handle = CreateFileW(Utf8ToUtf16(file).c_str(), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped {};
    DWORD word = 0;
    EXPECT_FALSE(ReadDirectoryChangesW(handle, &word, sizeof word, FALSE, 1, nullptr, &overlapped, nullptr));
    // An ordinary file opens without trouble; it is the change read on it that is refused.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(handle);
}

TEST(DirectoryChanges, FoldersThatAppearAreWatchedOnlyWhereTheReaderMayLook)
{
    const std::string folder = NewFolder("shared-watch");
    // The reader reaches the folder through the system root.
    for (std::filesystem::path at = folder; at != at.root_path(); at = at.parent_path())
    {
        struct stat info {};
        // Others need the execute bit to pass through a folder and the read bit to list it. The
        // existing mode bits are kept, and a folder that cannot be queried is skipped.
        if (stat(at.c_str(), &info) == 0)
            chmod(at.c_str(), info.st_mode | S_IXOTH | S_IROTH);
    }
    HANDLE nobody = Platform::KernelObject::MakeHandle(new Platform::Token(65534, 65534, {65534}));
    // From here to RevertToSelf the thread acts under the other token, so the directory is opened
    // and the read issued with that token's rights.
    ASSERT_TRUE(ImpersonateLoggedOnUser(nobody));
    Watch watch(folder);
    // The result is checked after RevertToSelf, because a failing ASSERT here would leave the test
    // with the thread still impersonating.
    const BOOL issued = watch.Issue(TRUE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
    RevertToSelf();
    CloseHandle(nobody);
    ASSERT_TRUE(issued);

    std::filesystem::create_directory(folder + "/open");
    // Set explicitly, because the mode given at creation is cut down by the process's umask.
    chmod((folder + "/open").c_str(), 0777);
    // Made closed: a folder that is open for a moment may be watched in that moment.
    ASSERT_EQ(mkdir((folder + "/closed").c_str(), 0700), 0);
    std::vector<Record> records;
    DWORD bytes = 0;
    ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
    // The two folders may arrive in separate reads, so reading goes on until "closed" has been
    // reported. The records are dropped, as this step merely waits for that point.
    if (!Has(records, {FILE_ACTION_ADDED, "closed"}))
        watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_ADDED, "closed"}); }, TRUE);
    // Gives the watch time to take in the new folders, so that a missing record for the closed one
    // is not just a matter of timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Written before the file in the open folder, so a record for it, if there were one, should
    // have come by the time seen.txt is reported.
    WriteText(folder + "/closed/secret.txt", "x");
    WriteText(folder + "/open/seen.txt", "x");
    records = watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_ADDED, "open\\seen.txt"}); }, TRUE);
    EXPECT_TRUE(Has(records, {FILE_ACTION_ADDED, "open\\seen.txt"}));
    EXPECT_FALSE(Has(records, {FILE_ACTION_ADDED, "closed\\secret.txt"}));
}
