// Directory listings and change watches of real folders through the file system, with the server's completion
// port and timer queue, and the top pseudo-directory of a session confined to its roots.

#include "VfsTestSupport.h"

#include "Vfs/SftpDirectoryHandle.h"

#include <condition_variable>

namespace
{
// One change record as the tests compare it, with the names copied into plain strings so that a
// whole list can be checked against a literal in one step.
struct Change
{
    DWORD action;
    std::string name;
    std::string newName;

    // Compares all three fields, so a change that is no rename only matches if its newName is
    // empty.
    bool operator==(const Change&) const = default;
};

// GoogleTest finds this operator through the type's own namespace and prints both sides of a
// failed comparison with it.
std::ostream& operator<<(std::ostream& out, const Change& change)
{
    return out << "{" << change.action << ", " << change.name << ", " << change.newName << "}";
}

// The SFTP server's face for the watch: each reply or status it is given, by request.
class RecordingChangeSink final : public VUnknown<IDirectoryChangeSink>
{
public:
    // An answer is either a refusal, with an error and no changes, or a reply, with error 0 and
    // its records.
    struct Answer
    {
        DWORD requestId;
        DWORD error; // 0 for a reply of records
        std::vector<Change> changes;
    };

    // A status is complete in one call, so it goes straight into the list and leaves m_building
    // alone.
    void SendStatus(DWORD requestId, const VReportMessageParams& error) override
    {
        Add({requestId, error.GetMessageId(), {}});
    }

    // Begins a reply in m_building and gives out no packet; the two calls that follow ignore their
    // packet argument. There is one slot and no lock around it, so a reply must be finished before
    // the next one begins.
    IPacket* CreateReplyPacket(DWORD requestId) override
    {
        m_building = {requestId, 0, {}};
        return nullptr;
    }

    void AddChangeRecord(IPacket*, DWORD action, const VString& name, const VString& newName) override
    {
        m_building.changes.push_back({action, std::string(name), std::string(newName)});
    }

    void SendReplyPacket(IPacket*) override { Add(m_building); }

    // Waits until count answers came; the answers so far.
    std::vector<Answer> WaitFor(size_t count, int milliseconds = 5000)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The count is the total since the sink was made, not the number of new answers. A timeout
        // also returns what is there, so callers check the size before they index.
        m_arrived.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_answers.size() >= count; });
        return m_answers;
    }

private:
    // Answers may come from another thread than the test's, so the list changes only under the
    // lock that WaitFor holds while it looks.
    void Add(const Answer& answer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answers.push_back(answer);
        m_arrived.notify_all();
    }

    Answer m_building;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<Answer> m_answers;
};

constexpr DWORD kAllRights = 0xFFFF;
}

class DirectoryHandles : public VfsTest
{
protected:
    // Configures the file system but starts no watch, so that a test can first put files in place
    // that the watch must not report.
    void SetUp() override
    {
        VfsTest::SetUp();
        MakeFolder("pub/watched");
        AddRoot(u"pub", "pub", kAllRights);
        UseProcessAccount();
        VReportMessageParams error;
        ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
        m_sink = new RecordingChangeSink;
    }

    void TearDown() override
    {
        // The watch goes before the sink it answers to. Close belongs to SftpHandle, hence the
        // cast, and it must bear a second call, because the closing test has already closed the
        // same watch.
        if (m_watch != nullptr)
        {
            dynamic_cast<SftpHandle*>(m_watch)->Close(nullptr, nullptr);
            m_watch->Release();
        }
        m_sink->Release();
        VfsTest::TearDown();
    }

    // The period is the quiet time in milliseconds; with 0 a waiting request is answered at the
    // first change.
    void Watch(DWORD period = 0)
    {
        m_watch = m_fileSystem->WatchDirectory(VString("/pub/watched"), m_sink, false, -1, period);
        ASSERT_NE(m_watch, nullptr) << Utf16ToUtf8(m_fileSystem->GetLastError().GetTextOneLine());
    }

    std::string Watched() const { return m_drive + "/pub/watched"; }

    RecordingChangeSink* m_sink = nullptr;
    IDirectoryHandle* m_watch = nullptr;
};

TEST_F(DirectoryHandles, AListingGivesEveryEntryThenEndsWithNoMoreFiles)
{
    IDirectoryHandle* listing = m_fileSystem->OpenDirectory(VString("/pub/watched"));
    ASSERT_NE(listing, nullptr);
    std::vector<std::string> names;
    VString name;
    SSH2::SftpAttrib attributes(6);
    // ReadEntry returns false for the end and for a failure alike; only the last error, checked
    // below, tells them apart.
    while (listing->ReadEntry(name, attributes))
        names.push_back(std::string(name));
    // Entries come in no promised order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {".", ".."}));
    EXPECT_EQ(listing->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    listing->Release();

    // A file is no folder to list; the top of a confined session lists its roots.
    WriteText(Watched() + "/file.txt", "x");
    EXPECT_EQ(m_fileSystem->OpenDirectory(VString("/pub/watched/file.txt")), nullptr);
    EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    IDirectoryHandle* top = m_fileSystem->OpenDirectory(VString("/"));
    ASSERT_NE(top, nullptr);
    ASSERT_TRUE(top->ReadEntry(name, attributes));
    EXPECT_EQ(std::string(name), "pub");
    EXPECT_EQ(attributes.GetType(), 2);
    // Unlike a real folder, the top lists no "." or "..": the single root is followed by the end.
    EXPECT_FALSE(top->ReadEntry(name, attributes));
    EXPECT_EQ(top->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_FALSE(top->WatchChanges(m_sink, false, -1, 0));
    EXPECT_EQ(top->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    top->Release();
    // The top itself is a read-only, immutable folder.
    SSH2::SftpAttrib topAttributes(6);
    ASSERT_TRUE(m_fileSystem->GetPathAttributes(VString("/"), topAttributes, 0xFFFFFFFF));
    EXPECT_EQ(topAttributes.GetType(), 2);
    // 0x201 is the read-only bit 0x1 together with the immutable bit 0x200.
    EXPECT_EQ(topAttributes.GetAttribBits(), 0x201u);
}

TEST_F(DirectoryHandles, ACreationARenameAndRepeatedWritesBecomeOneRecordEach)
{
    // Written before the watch starts, so its creation is not recorded and the later rename is the
    // first change to this name.
    WriteText(Watched() + "/old.txt", "x");
    Watch();
    // The file's creation and its write are two changes: both are in before the request takes them, as a
    // request waiting already would be answered with the first alone.
    WriteText(Watched() + "/new.txt", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(m_watch->TakeChanges(1));
    auto answers = m_sink->WaitFor(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].requestId, 1u);
    ASSERT_FALSE(answers[0].changes.empty());
    // Only the first record is compared; whether the write adds another is left open.
    EXPECT_EQ(answers[0].changes[0], (Change {DirectoryChangeAdded, "new.txt", ""}));

    ASSERT_EQ(std::rename((Watched() + "/old.txt").c_str(), (Watched() + "/renamed.txt").c_str()), 0);
    ASSERT_TRUE(m_watch->TakeChanges(2));
    answers = m_sink->WaitFor(2);
    ASSERT_EQ(answers.size(), 2u);
    // Both names arrive in one record, not as a removal followed by an addition.
    EXPECT_EQ(answers[1].changes, (std::vector<Change> {{DirectoryChangeRenamed, "old.txt", "renamed.txt"}}));

    // Ten writes to one file with nothing in between: one record.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 10; ++i)
        WriteText(Watched() + "/renamed.txt", "more");
    // Gives the watch time to gather all ten writes before the request takes them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m_watch->TakeChanges(3));
    answers = m_sink->WaitFor(3);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].changes, (std::vector<Change> {{DirectoryChangeModified, "renamed.txt", ""}}));
}

TEST_F(DirectoryHandles, TooManyChangesBecomeOneLostRecord)
{
    Watch();
    // The number of files must stay above what a watch keeps between two requests; if that limit
    // is raised past 1100, no loss is reported here.
    for (int i = 0; i < 1100; ++i)
        WriteText(Watched() + "/f" + std::to_string(i), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(m_watch->TakeChanges(9));
    const auto answers = m_sink->WaitFor(1);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].changes.empty());
    // The lost record comes first, so a client learns that its picture is incomplete before it
    // reads anything else.
    EXPECT_EQ(answers[0].changes[0].action, DirectoryChangesLost);
    EXPECT_LE(answers[0].changes.size(), SftpDirectoryHandle::kMaximumRecords);
}

TEST_F(DirectoryHandles, AQuietPeriodHoldsTheAnswerUntilChangesStop)
{
    Watch(1000);
    // The request is already waiting when the file appears, so nothing but the quiet period can
    // hold the answer back.
    ASSERT_TRUE(m_watch->TakeChanges(4));
    WriteText(Watched() + "/a", "x");
    // 300 ms is well inside the period of 1000 ms, so this wait has to run out with nothing
    // received; the next one leaves ample time for the answer.
    EXPECT_TRUE(m_sink->WaitFor(1, 300).empty());
    const auto answers = m_sink->WaitFor(1, 5000);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].changes.front(), (Change {DirectoryChangeAdded, "a", ""}));
}

TEST_F(DirectoryHandles, ClosingAnswersEveryWaitingRequestAndEndsTheWatch)
{
    Watch();
    ASSERT_TRUE(m_watch->TakeChanges(5));
    ASSERT_TRUE(m_watch->TakeChanges(6));
    ASSERT_TRUE(m_watch->TakeChanges(7));
    dynamic_cast<SftpHandle*>(m_watch)->Close(nullptr, nullptr);
    const auto answers = m_sink->WaitFor(3);
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers)
        EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // After the close a request is refused through the return value and the last error, not
    // through the sink.
    EXPECT_FALSE(m_watch->TakeChanges(8));
    EXPECT_EQ(m_watch->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(DirectoryHandles, AWatchOfADeletedDirectoryAnswersWithTheErrorAndTakesNoMoreRequests)
{
    Watch();
    // The request must be waiting before the folder goes, so that the error has something to
    // answer.
    ASSERT_TRUE(m_watch->TakeChanges(10));
    std::filesystem::remove_all(Watched());
    const auto answers = m_sink->WaitFor(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].requestId, 10u);
    EXPECT_EQ(answers[0].error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The error that ended the watch stays with it and is given again for later requests.
    EXPECT_FALSE(m_watch->TakeChanges(11));
    EXPECT_EQ(m_watch->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(DirectoryHandles, VolumesAreListedInTheClientsFormOnlyWhereTheyMapIntoTheFileSystem)
{
    VArray<VVolumeIterator::VolumeInformation> confined;
    // The session's only root lies below every mount point: no volume maps into it.
    ASSERT_TRUE(m_fileSystem->GetVolumeInformation(VString(), confined));
    EXPECT_EQ(confined.GetCount(), 0u);
    // An empty path asks for all volumes and succeeds with none; a path named outright that no
    // volume covers is an error.
    EXPECT_FALSE(m_fileSystem->GetVolumeInformation(VString("/"), confined));
    EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}
