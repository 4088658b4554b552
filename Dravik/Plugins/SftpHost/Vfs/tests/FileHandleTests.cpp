// Open files of the file system on real files: dispositions and their open results, reads and writes at offsets,
// append and text mode, locks, hashing, and at close the transfer log line and the transfer triggers.

#include "RootTestSupport.h"

#include "Vfs/SftpFileHandle.h"

#include "VfsMessages.h"

#include "IO/VBasicBuffer.h"

#include <filesystem>

namespace
{
// Each test opens files through the configured file system and checks the result from outside the
// handle, by reading the same files straight from the disk. The fixture sets up a single root,
// "/pub", with all rights, so that a refusal comes from the file or the request and not from
// permissions. Tests of file content close their handles with no session. Tests of the transfer
// log and triggers close through CloseWithSession and then read the events posted and the triggers
// fired, in the order of the closes.
constexpr DWORD kAllRights = 0xFFFF;
constexpr DWORD kRead = FILE_READ_DATA;
constexpr DWORD kWrite = FILE_WRITE_DATA;

// Two lower-case digits per byte, high half first, so the byte 0xe3 gives "e3" and the text
// compares directly with a published digest. The buffer stays the caller's to release.
std::string Hex(IBuffer* buffer)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (DWORD i = 0; i < buffer->GetLength(); ++i)
    {
        text += digits[buffer->GetData()[i] >> 4];
        text += digits[buffer->GetData()[i] & 15];
    }
    return text;
}

class FileHandles : public RootTest
{
protected:
    // The root has to be in place before Configure builds the file system from the settings. A
    // fatal failure here keeps the test body from running, so tests can use m_fileSystem without
    // checking it.
    void SetUp() override
    {
        RootTest::SetUp();
        MakeFolder("pub");
        AddEveryoneRoot(u"pub", "pub", kAllRights);
        UseProcessAccount();
        VReportMessageParams error;
        ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    }

    // The open file, or null with the file system's error.
    SftpFileHandle* Open(const char* name, DWORD flags, DWORD access, BYTE* openResult = nullptr)
    {
        SSH2::SftpAttrib attributes(6);
        attributes.SetType(FILE_STAT_TYPE_REGULAR);
        // The open result is requested only by callers that want it; it comes back in this same
        // attributes object.
        attributes.SetWantsOpenTimes(openResult != nullptr);
        SftpHandle* handle =
            m_fileSystem->OpenVirtualFile(VString((std::string("/pub/") + name).c_str()), flags, access, attributes,
                                          true);
        // Written only after a successful open, so a failed one leaves the caller's starting value
        // untouched.
        if (handle != nullptr && openResult != nullptr)
            *openResult = attributes.GetOpenResult();
        // The cast gives null for a failed open and also for a handle of another type, so one null
        // check in the test covers both.
        return dynamic_cast<SftpFileHandle*>(handle);
    }

    // The place on the test machine's disk that "/pub/name" stands for, used to prepare files and
    // inspect them without going through a handle.
    std::string File(const char* name) const { return m_drive + "/pub/" + name; }

    // Binary mode keeps line ends as they are on disk. A missing file also reads as "", so a test
    // that needs absence must ask std::filesystem::exists instead.
    std::string Content(const char* name) const
    {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // One Read call, not a loop, so the text may be shorter than the length asked for. A failure
    // comes back as the error number in angle brackets, "<38>" for ERROR_HANDLE_EOF, which lets a
    // single comparison check either data or error. After a successful read the buffer is released
    // here.
    std::string ReadAll(IFileHandle* file, DWORD length, ULONGLONG offset)
    {
        IBuffer* buffer = nullptr;
        if (!file->Read(&buffer, length, offset, true))
            return "<" + std::to_string(file->GetLastError().GetMessageId()) + ">";
        std::string text(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetLength());
        buffer->Release();
        return text;
    }

    // Closes as the SFTP CLOSE request does, with the session and the server's settings.
    void CloseWithSession(SftpFileHandle* file)
    {
        CorvaneConfigRef config(m_server.GetConfiguration());
        file->Close(m_session, config.Get());
        // Gives up the test's own hold on the handle, so the pointer must not be used after this
        // call.
        file->Release();
    }

    // Picks the transfer messages out of everything posted by their range of ids, keeping the
    // order of posting. Tests index the result by that order.
    std::vector<VfsTestOwner::Posted> TransferLines()
    {
        std::vector<VfsTestOwner::Posted> lines;
        for (const auto& posted : m_owner->PostedEvents())
            if (posted.id >= MSG_VFS_TRANSFER_ATTRIBUTES && posted.id <= MSG_VFS_TRANSFER_BOTH)
                lines.push_back(posted);
        return lines;
    }
};
}

// Every row works on its own file, "case0" onwards, so no row sees what an earlier one left
// behind.
TEST_F(FileHandles, DispositionsGiveTheirOpenResults)
{
    struct Case
    {
        DWORD disposition;
        bool exists;
        bool opens;
        // As the rows show, 0 stands for a file newly created, 1 for an existing one opened as it
        // is, and 2 for an existing one emptied.
        BYTE result;         // of an open that succeeds
        DWORD error;         // of one that fails
        // Null means that the file must not exist afterwards: a refused open may not leave an
        // empty file behind.
        const char* content; // afterwards
    } cases[] = {
        {SftpOpenCreateNew, false, true, 0, 0, ""},
        {SftpOpenCreateNew, true, false, 0, ERROR_FILE_EXISTS, "old"},
        {SftpOpenCreateTruncate, true, true, 2, 0, ""},
        {SftpOpenCreateTruncate, false, true, 0, 0, ""},
        {SftpOpenExisting, true, true, 1, 0, "old"},
        {SftpOpenExisting, false, false, 0, ERROR_FILE_NOT_FOUND, nullptr},
        {SftpOpenOrCreate, true, true, 1, 0, "old"},
        {SftpOpenOrCreate, false, true, 0, 0, ""},
        {SftpOpenTruncateExisting, true, true, 2, 0, ""},
        {SftpOpenTruncateExisting, false, false, 0, ERROR_FILE_NOT_FOUND, nullptr},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        const std::string name = "case" + std::to_string(n++);
        if (c.exists)
            WriteText(File(name.c_str()), "old");
        // None of the expected results is 0xFF, so a successful open that never set the result
        // fails the comparison.
        BYTE result = 0xFF;
        SftpFileHandle* file = Open(name.c_str(), c.disposition, kRead | kWrite, &result);
        EXPECT_EQ(file != nullptr, c.opens) << name;
        if (file != nullptr)
        {
            EXPECT_EQ(result, c.result) << name;
            file->Close(nullptr, nullptr);
            file->Release();
        }
        else
            EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), c.error) << name;
        // Checked after refused opens as well: creating "new" over an existing file must leave its
        // "old" in place.
        if (c.content != nullptr)
            EXPECT_EQ(Content(name.c_str()), c.content) << name;
        else
            EXPECT_FALSE(std::filesystem::exists(File(name.c_str()))) << name;
    }
}

TEST_F(FileHandles, ReadsAndWritesAtOffsetsAppendAndEndOfFile)
{
    SftpFileHandle* file = Open("data", SftpOpenCreateNew, kRead | kWrite);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Write(0, reinterpret_cast<const BYTE*>("hello world"), 11, 0));
    // A write inside the file replaces only its own bytes: "hello world" becomes "hello World",
    // still 11 bytes long.
    ASSERT_TRUE(file->Write(0, reinterpret_cast<const BYTE*>("W"), 1, 6));
    EXPECT_EQ(ReadAll(file, 5, 6), "World");
    // That read took bytes 6 to 10, the last of the file, yet stopping exactly at the end does not
    // raise the flag.
    EXPECT_FALSE(file->IsEndOfFile());
    EXPECT_EQ(ReadAll(file, 100, 8), "rld");
    // Offset 11 is the length of the file, so there is nothing to return and the read fails
    // instead of giving an empty buffer. The read at 8 before it still succeeded with the 3 bytes
    // left.
    EXPECT_EQ(ReadAll(file, 10, 11), "<38>");
    EXPECT_TRUE(file->IsEndOfFile());
    file->Close(nullptr, nullptr);
    file->Release();

    // Appending writes land at the end whatever offset the client gives.
    file = Open("data", SftpOpenExisting | SftpOpenAppendData, kWrite);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Write(0, reinterpret_cast<const BYTE*>("!"), 1, 0));
    file->Close(nullptr, nullptr);
    file->Release();
    // Had the offset 0 been honoured, the content would be "!ello World".
    EXPECT_EQ(Content("data"), "hello World!");
}

TEST_F(FileHandles, HashesWholeFilesAndRangesWithinThem)
{
    WriteText(File("empty"), "");
    WriteText(File("hundred"), std::string(100, 'a').c_str());
    SftpFileHandle* empty = Open("empty", SftpOpenExisting, kRead);
    SftpFileHandle* hundred = Open("hundred", SftpOpenExisting, kRead);
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(hundred, nullptr);
    auto* digest = new VBasicBuffer(64, false);
    // With start 0 and length 0 the range is the whole file; for an empty file that gives the
    // well-known SHA-256 of no input.
    ASSERT_TRUE(empty->HashRange(digest, "sha256", 0, 0));
    EXPECT_EQ(Hex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Emptied before reuse so that Hex shows one digest only, whether HashRange adds to the buffer
    // or overwrites it.
    digest->SetLength(0);
    ASSERT_TRUE(hundred->HashRange(digest, "md5", 0, 0));
    EXPECT_EQ(Hex(digest), "36a92cc94a9e0fa21f625f8bfb007adf");
    digest->SetLength(0);
    // A range of 200 bytes in a file of 100 is refused, not cut short, so a client never takes the
    // hash of a part for that of the range it named.
    EXPECT_FALSE(hundred->HashRange(digest, "md5", 0, 200));
    EXPECT_EQ(hundred->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    // Here the start itself, 150, lies beyond the 100 bytes.
    EXPECT_FALSE(hundred->HashRange(digest, "md5", 150, 10));
    EXPECT_FALSE(hundred->HashRange(digest, "no-such-hash", 0, 0));
    // The MD5 above went through all 100 bytes, but hashing does not count as reading by the
    // client.
    EXPECT_EQ(hundred->GetBytesRead(), 0u);
    digest->Release();
    for (SftpFileHandle* file : {empty, hundred})
    {
        file->Close(nullptr, nullptr);
        file->Release();
    }
}

TEST_F(FileHandles, TextModeFollowsItsOwnPositionAndSeeksLines)
{
    WriteText(File("lines"), "a\nb\nc");
    // The cast also checks that the text mode flag yields the text kind of handle.
    auto* text = dynamic_cast<SftpTextFileHandle*>(Open("lines", SftpOpenExisting | SftpOpenTextMode, kRead));
    ASSERT_NE(text, nullptr);
    // Offset 1000 is far outside this file of 5 bytes, yet the first two come back: only the
    // handle's own position counts, and each read moves it on.
    EXPECT_EQ(ReadAll(text, 2, 1000), "a\n");
    EXPECT_EQ(ReadAll(text, 2, 0), "b\n");
    ASSERT_TRUE(text->SeekLine(0));
    EXPECT_EQ(text->GetPosition(), 0u);
    ASSERT_TRUE(text->SeekLine(2));
    EXPECT_EQ(text->GetPosition(), 4u);
    EXPECT_EQ(ReadAll(text, 10, 0), "c");
    EXPECT_FALSE(text->SeekLine(3));
    EXPECT_EQ(text->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    // The position is the end of the file, where reading "c" had already left it.
    EXPECT_EQ(text->GetPosition(), 5u);
    text->Close(nullptr, nullptr);
    text->Release();

    WriteText(File("long"), (std::string(100, 'x') + std::string(100, 'y')).c_str());
    text = dynamic_cast<SftpTextFileHandle*>(Open("long", SftpOpenExisting | SftpOpenTextMode, kRead));
    ASSERT_NE(text, nullptr);
    // This read moves the position to 100, past the last 'x', so the hash that follows covers only
    // the 'y' half.
    EXPECT_EQ(ReadAll(text, 100, 0).size(), 100u);
    // Hashing a text file starts at its position, whatever start is asked.
    auto* fromPosition = new VBasicBuffer(64, false);
    ASSERT_TRUE(text->HashRange(fromPosition, "md5", 0, 0));
    SftpFileHandle* plain = Open("long", SftpOpenExisting, kRead);
    auto* secondHalf = new VBasicBuffer(64, false);
    // The plain handle does honour the start: from 100, with length 0 meaning up to the end, it
    // hashes the same 100 bytes.
    ASSERT_TRUE(plain->HashRange(secondHalf, "md5", 100, 0));
    EXPECT_EQ(Hex(fromPosition), Hex(secondHalf));
    fromPosition->Release();
    secondHalf->Release();
    // Without the cast the list would hold two different pointer types, and the loop would not
    // compile.
    for (SftpFileHandle* file : {static_cast<SftpFileHandle*>(text), plain})
    {
        file->Close(nullptr, nullptr);
        file->Release();
    }
}

TEST_F(FileHandles, BlockReadLocksExclusivelyOtherModesShare)
{
    WriteText(File("locked"), "0123456789");
    SftpFileHandle* first = Open("locked", SftpOpenExisting, kRead | kWrite);
    SftpFileHandle* second = Open("locked", SftpOpenExisting, kRead | kWrite);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(first->Lock(0, 5, SftpOpenBlockRead | SftpOpenBlockWrite));
    // Asked for with both flags, the lock is shared: two handles hold bytes 0 to 4 at once.
    EXPECT_TRUE(second->Lock(0, 5, SftpOpenBlockRead | SftpOpenBlockWrite));
    // Both shared locks must go before the exclusive one below can be granted.
    ASSERT_TRUE(first->Unlock(0, 5));
    ASSERT_TRUE(second->Unlock(0, 5));
    ASSERT_TRUE(first->Lock(0, 5, SftpOpenBlockRead));
    // Bytes 2 and 3 lie within the 0 to 4 that the first handle now holds with SftpOpenBlockRead
    // alone, and an overlap is enough for a refusal.
    EXPECT_FALSE(second->Lock(2, 2, SftpOpenBlockWrite));
    // Bytes 5 to 9 only touch the locked range, so even an exclusive lock fits beside it.
    EXPECT_TRUE(second->Lock(5, 5, SftpOpenBlockRead));
    for (SftpFileHandle* file : {first, second})
    {
        file->Close(nullptr, nullptr);
        file->Release();
    }
}

TEST_F(FileHandles, ClosingLogsTheTransferAndFiresItsTriggers)
{
    // Comes before the first close, since the triggers fire as the handles close.
    RecordEvents({u"Upload", u"Download"});
    WriteText(File("both"), "abcdef");
    WriteText(File("source"), std::string(1000, 's').c_str());

    // Read and written: one line with both counts, "Upload" before "Download", %B their sum.
    SftpFileHandle* both = Open("both", SftpOpenExisting, kRead | kWrite);
    ASSERT_NE(both, nullptr);
    ASSERT_TRUE(both->Write(0, reinterpret_cast<const BYTE*>("XYZ"), 3, 6));
    EXPECT_EQ(ReadAll(both, 4, 0), "abcd");
    CloseWithSession(both);
    // Opened to create and closed unwritten: an upload of 0 bytes.
    SftpFileHandle* created = Open("created", SftpOpenOrCreate, kWrite);
    ASSERT_NE(created, nullptr);
    CloseWithSession(created);
    // A whole download that then read past the end: error code 0, end of file reached.
    SftpFileHandle* download = Open("source", SftpOpenExisting, kRead);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(ReadAll(download, 4096, 0).size(), 1000u);
    EXPECT_EQ(ReadAll(download, 4096, 1000), "<38>");
    CloseWithSession(download);
    // Only attributes: logged as such, no trigger.
    SftpFileHandle* attributesOnly = Open("source", SftpOpenExisting, FILE_READ_ATTRIBUTES);
    ASSERT_NE(attributesOnly, nullptr);
    CloseWithSession(attributesOnly);

    const auto lines = TransferLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].id, static_cast<DWORD>(MSG_VFS_TRANSFER_BOTH));
    EXPECT_NE(lines[0].text.find("3 bytes uploaded, 4 bytes downloaded"), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[0].topic, 102);
    // The log names the real path on disk, not the "/pub/both" that the client used.
    EXPECT_EQ(lines[0].uriStem, m_drive + "/pub/both");
    EXPECT_NE(lines[0].text.find("'" + m_drive + "/pub/both'"), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[1].id, static_cast<DWORD>(MSG_VFS_TRANSFER_UPLOADED));
    EXPECT_NE(lines[1].text.find("0 bytes uploaded"), std::string::npos) << lines[1].text;
    EXPECT_EQ(lines[2].id, static_cast<DWORD>(MSG_VFS_TRANSFER_DOWNLOADED));
    EXPECT_EQ(lines[3].id, static_cast<DWORD>(MSG_VFS_TRANSFER_ATTRIBUTES));

    const auto firings = Firings();
    // Two firings for the file read and written, one for the created file, one for the download
    // and none for the attributes.
    ASSERT_EQ(firings.size(), 4u);
    EXPECT_EQ(firings[0].codes.at("%B"), "7");
    EXPECT_EQ(firings[0].codes.at("%R"), "sftp");
    EXPECT_EQ(firings[0].codes.at("%E"), "0");
    // The "Download" firing carries the sum 3 + 4 as well, not just its own 4 bytes.
    EXPECT_EQ(firings[1].codes.at("%B"), "7");
    EXPECT_EQ(firings[1].path, firings[0].path);
    EXPECT_EQ(firings[2].codes.at("%B"), "0");
    EXPECT_EQ(firings[3].codes.at("%B"), "1000");
    EXPECT_EQ(firings[3].codes.at("%E"), "1");
    EXPECT_EQ(firings[3].codes.at("%C"), "0");
}

TEST_F(FileHandles, AnInterruptedUploadFiresOnlyWhenFailuresFire)
{
    RecordEvents({u"Upload"});
    const VReportMessageParams cutOff(0xE128002B);
    // The order matters: firings add up over the passes, so the pass that expects none has to come
    // first.
    for (bool fireOnError : {false, true})
    {
        m_server.Config().m_fireFileTriggersOnError.Set(fireOnError);
        SftpFileHandle* upload = Open("partial", SftpOpenCreateTruncate, kWrite);
        ASSERT_NE(upload, nullptr);
        ASSERT_TRUE(upload->Write(0, reinterpret_cast<const BYTE*>("12"), 2, 0));
        // Stands in for a transfer cut off midway. It must be set before the close, which decides
        // from it whether the upload failed.
        upload->SetLastError(cutOff);
        CloseWithSession(upload);
        EXPECT_EQ(Firings().size(), fireOnError ? 1u : 0u);
    }
    // %C is written as a signed number: 0xE128002B has its top bit set and appears as -517472213.
    EXPECT_EQ(Firings().at(0).codes.at("%C"), std::to_string(static_cast<int>(0xE128002B)));
}

TEST_F(FileHandles, ADownloadThatStopsAtTheLastByteReachedTheEnd)
{
    RecordEvents({u"Download"});
    WriteText(File("exact"), "0123456789");
    SftpFileHandle* file = Open("exact", SftpOpenExisting, kRead);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(file, 4, 0), "0123");
    EXPECT_EQ(ReadAll(file, 6, 4), "456789");
    EXPECT_FALSE(file->IsEndOfFile());
    CloseWithSession(file);
    ASSERT_EQ(Firings().size(), 1u);
    // The two reads, 4 + 6, cover all 10 bytes without ever failing at the end, so IsEndOfFile is
    // still false. The trigger nevertheless reports the end as reached, so that flag alone cannot
    // be its source.
    EXPECT_EQ(Firings()[0].codes.at("%E"), "1");
    EXPECT_EQ(Firings()[0].codes.at("%C"), "0");
}
