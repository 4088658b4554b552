/*
 * Checks that changes made in a real directory arrive as notification records through a completion
 * port. A Watch owns the directory handle, the port, one OVERLAPPED and one buffer; Issue starts a
 * read and Wait collects its completion and decodes the buffer into Records. Because buffer and
 * OVERLAPPED are shared, a read has to complete before the next is issued. ReadUntil repeats that
 * pair until an expected record has come, since one change may be spread over several reads.
 */
#include "TestSystemRoot.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace
{
// A notification copied out of the watch's buffer, which the next read overwrites. The name is
// UTF-8 and relative to the watched directory.
struct Record
{
    DWORD action;
    std::string name;

    bool operator==(const Record&) const = default;
};

// Lets a failed expectation print the records in readable form.
std::ostream& operator<<(std::ostream& out, const Record& record)
{
    return out << "{" << record.action << ", " << record.name << "}";
}

// Removes what an earlier run left behind, so that the first change a test makes is the first one
// there is to report.
std::string NewFolder(const char* name)
{
    const std::string folder = TestSystemRoot() + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Append mode creates a missing file and extends an existing one, so the same call serves for
// additions and modifications. The temporary stream closes at the end of the statement, which puts
// the text on disk before the caller goes on.
void WriteText(const std::string& path, const char* text)
{
    std::ofstream(path, std::ios::app) << text;
}

// A directory opened for change reads on a port of its own, as the file server watches one.
class Watch
{
public:
    // The buffer is made of DWORDs because the records must be DWORD-aligned. The capacity is in
    // bytes: 64 gives 16 elements.
    explicit Watch(const std::string& folder, DWORD capacity = 8192) : m_buffer(capacity / sizeof(DWORD))
    {
        // Backup semantics are needed to open a directory at all, and the overlapped flag lets its
        // reads complete on the port.
        m_directory = CreateFileW(Utf8ToUtf16(folder).c_str(), FILE_LIST_DIRECTORY, 7, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        EXPECT_NE(m_directory, INVALID_HANDLE_VALUE);
        EXPECT_EQ(CreateIoCompletionPort(m_directory, m_port, 77, 0), m_port);
    }

    ~Watch()
    {
        // A test that closes the directory itself stores INVALID_HANDLE_VALUE here, so the handle
        // is not closed twice.
        if (m_directory != INVALID_HANDLE_VALUE)
            CloseHandle(m_directory);
        CloseHandle(m_port);
    }

    // Returns once the read is queued; the buffer holds nothing to look at until Wait has seen the
    // completion.
    BOOL Issue(BOOL subtree = FALSE, DWORD filter = 0x17F)
    {
        // The structure still carries the result of the previous read and is cleared before it is
        // used again.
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
        // A null OVERLAPPED means that no completion was taken from the port, so the read is still
        // pending and a later Wait can collect it. A read that failed does come with its
        // OVERLAPPED and is told apart by ok below.
        if (done == nullptr)
            return WAIT_TIMEOUT;
        EXPECT_EQ(done, &m_overlapped);
        EXPECT_EQ(key, 77u);
        if (!ok)
            return GetLastError();
        const BYTE* at = reinterpret_cast<const BYTE*>(m_buffer.data());
        // Zero bytes on success means that records were lost and the buffer holds none. Otherwise
        // bytes stays as it is and the walk ends at the record whose NextEntryOffset is 0.
        while (bytes > 0)
        {
            const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
            // FileNameLength counts bytes and the name has no terminator, so the view needs the
            // length in characters: 14 bytes are 7 characters.
            records.push_back({record->Action, Utf16ToUtf8(std::u16string_view(
                                                   record->FileName, record->FileNameLength / sizeof(WCHAR)))});
            if (record->NextEntryOffset == 0)
                break;
            at += record->NextEntryOffset;
        }
        return ERROR_SUCCESS;
    }

    // Reads until the records gathered so far satisfy the test, or nothing more comes.
    std::vector<Record> ReadUntil(const std::function<bool(const std::vector<Record>&)>& enough, BOOL subtree = FALSE,
                                  DWORD filter = 0x17F)
    {
        std::vector<Record> records;
        // The test runs before each read, so nothing is issued once it holds. A failed read or a
        // timeout also ends the loop, so callers must check the records they get back.
        while (!enough(records))
        {
            DWORD bytes = 0;
            if (!Issue(subtree, filter) || Wait(records, bytes) != ERROR_SUCCESS)
                break;
        }
        return records;
    }

    // Open to the tests, which close the directory or start a second read on it while a read is
    // pending.
    HANDLE m_directory;
    HANDLE m_port;
    OVERLAPPED m_overlapped {};
    // Written by the system while a read is pending, so it must keep its place and size until that
    // read completes.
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
    // Issued before the first change, because this read is what starts the watch.
    ASSERT_TRUE(watch.Issue());
    DWORD bytes = 0;
    std::vector<Record> records;
    // Nothing happens until something changes.
    EXPECT_EQ(watch.Wait(records, bytes, 200), static_cast<DWORD>(WAIT_TIMEOUT));

    WriteText(folder + "/new.txt", "data");
    // The timeout above left the read pending, so this collects that same read without a new
    // Issue.
    ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(records.front(), (Record {FILE_ACTION_ADDED, "new.txt"}));

    ASSERT_EQ(std::rename((folder + "/old.txt").c_str(), (folder + "/renamed.txt").c_str()), 0);
    // Renaming came before this read was issued: changes between two reads are kept for the next
    // one. Records of the earlier write may come first, hence the search.
    records = watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_RENAMED_NEW_NAME, "renamed.txt"}); });
    // The two halves of a rename come together, old name first.
    const auto old = std::find(records.begin(), records.end(), Record {FILE_ACTION_RENAMED_OLD_NAME, "old.txt"});
    ASSERT_NE(old, records.end());
    // Makes sure that a record follows before it is dereferenced.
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
        // The file is made before the folder, so a filter that let it through would show it ahead
        // of sub in the exact comparison below.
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
        // Names below the watched directory are joined with a backslash, although the paths used
        // to make them have slashes.
        EXPECT_EQ(records.front(), (Record {FILE_ACTION_ADDED, "sub\\deep.txt"}));
        std::filesystem::create_directory(folder + "/sub/later");
        records = watch.ReadUntil([](const auto& r) { return Has(r, {FILE_ACTION_ADDED, "sub\\later"}); }, TRUE);
        // Leaves time for the new folder to come under the watch before a file is made in it.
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
        // Written first, so a watch that wrongly looked below would report it before top.txt.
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
    // Room for 64 bytes. A record has a 12-byte header, and the name file0 adds 10, so ten
    // additions alone need more than 200 bytes.
    Watch watch(folder, 64);
    ASSERT_TRUE(watch.Issue());
    WriteText(folder + "/a", "x");
    std::vector<Record> records;
    DWORD bytes = 0;
    ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
    // Changes made while no read waits are kept up to the buffer's size; beyond it they are lost.
    for (int i = 0; i < 10; ++i)
        WriteText(folder + "/file" + std::to_string(i), "x");
    // Lets the ten changes gather while no read is pending, so that they overflow together and do
    // not arrive one by one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(watch.Issue());
    records.clear();
    ASSERT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_SUCCESS));
    // Success without bytes is how a caller learns that it has to list the directory again.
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
        // The refusal comes at once from the call, not through the port, so the first read stays
        // the one that Wait collects below.
        EXPECT_FALSE(ReadDirectoryChangesW(watch.m_directory, &word, sizeof word, FALSE, 1, nullptr, &second, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // The port stays open, so the aborted read can still deliver its completion there.
        ASSERT_TRUE(CloseHandle(watch.m_directory));
        watch.m_directory = INVALID_HANDLE_VALUE;
        std::vector<Record> records;
        DWORD bytes = 0;
        EXPECT_EQ(watch.Wait(records, bytes), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    {
        Watch watch(folder);
        ASSERT_TRUE(watch.Issue(FALSE, FILE_NOTIFY_CHANGE_LAST_WRITE));
        // Deletes the watched directory itself while its handle is open; the pending read then
        // ends with an error instead of a record.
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
    // This handle is valid and readable but names a file, so the function is refused before a read
    // is queued.
    EXPECT_FALSE(ReadDirectoryChangesW(handle, &word, sizeof word, FALSE, 1, nullptr, &overlapped, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(handle);
}
