// The real-path operations on real files: rename and copy with and without overwrite, links, attributes set by
// path, and the space of the volume.

#include "RootTestSupport.h"

#include "VfsMessages.h"

#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace
{
// The tests write small files into the folder pub of the test's drive C:, run one path operation
// of the file system on them and check the outcome with the host's own calls, so that a wrong
// result is not confirmed by the code that made it. Each file therefore has two names: File gives
// its Linux path, Real its drive path, so File("a") and Real("a") meet in the same file. SetUp
// adds no root, and the operations work on the real paths directly. After a refused call, Error
// must be read before the next operation.
class RealPathOperations : public RootTest
{
protected:
    void SetUp() override
    {
        // The base goes first: it empties the drive and sets m_drive, on which MakeFolder builds
        // its path.
        RootTest::SetUp();
        MakeFolder("pub");
        // The user must exist before Configure, which hands m_user to the session.
        UseProcessAccount();
        VReportMessageParams error;
        // A fatal failure here skips the test body, so the tests may use m_fileSystem without
        // checking it.
        ASSERT_TRUE(Configure(error));
    }

    std::string File(const char* name) const { return m_drive + "/pub/" + name; }
    static VString Real(const char* name) { return VString((std::string("C:\\pub\\") + name).c_str()); }

    std::string Content(const char* name) const
    {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    DWORD Error() { return m_fileSystem->GetLastError().GetMessageId(); }
};
}

TEST_F(RealPathOperations, RenameReplacesOnlyWhenAskedAndNeverAtomically)
{
    WriteText(File("a"), "A");
    WriteText(File("b"), "B");
    EXPECT_FALSE(m_fileSystem->RenameAt(Real("a"), Real("b"), 0));
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // It is the atomic flag that is refused: overwrite succeeds below together with the native
    // flag. The refusal must come before either file is touched.
    EXPECT_FALSE(m_fileSystem->RenameAt(Real("a"), Real("b"), VfsRenameOverwrite | VfsRenameAtomic));
    EXPECT_EQ(Error(), static_cast<DWORD>(MSG_VFS_NOT_SUPPORTED));
    EXPECT_EQ(Content("a"), "A");
    ASSERT_TRUE(m_fileSystem->RenameAt(Real("a"), Real("b"), VfsRenameOverwrite | VfsRenameNative));
    EXPECT_EQ(Content("b"), "A");
    EXPECT_FALSE(std::filesystem::exists(File("a")));
}

TEST_F(RealPathOperations, CopyKeepsAnExistingTargetAndLeavesNoFailedCopy)
{
    WriteText(File("source"), "source");
    WriteText(File("target"), "target");
    SSH2::SftpAttrib none(6);
    EXPECT_FALSE(m_fileSystem->CopyFileAt(Real("source"), Real("target"), 0, none));
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(Content("target"), "target");
    // The third argument decides about an existing target: 0 refuses it, 1 replaces it.
    ASSERT_TRUE(m_fileSystem->CopyFileAt(Real("source"), Real("target"), 1, none));
    EXPECT_EQ(Content("target"), "source");

    // Attributes the copy cannot take: the copy is removed and the attribute step's error stays.
    SSH2::SftpAttrib acl(6);
    // The flag is set without any list, which is enough to make the attribute step fail after the
    // data was copied.
    acl.SetFlags(SSH2::SftpFlag::Acl);
    EXPECT_FALSE(m_fileSystem->CopyFileAt(Real("source"), Real("copy"), 0, acl));
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(std::filesystem::exists(File("copy")));
}

TEST_F(RealPathOperations, OnlyHardLinksAreMade)
{
    WriteText(File("file"), "data");
    VString target;
    EXPECT_FALSE(m_fileSystem->ReadLinkAt(Real("file"), target));
    EXPECT_EQ(Error(), static_cast<DWORD>(MSG_VFS_NOT_SUPPORTED));
    // The new link comes first and the existing file second; the last argument is 1 for a symbolic
    // link and 0 for a hard one.
    EXPECT_FALSE(m_fileSystem->CreateLinkAt(Real("symbolic"), Real("file"), 1));
    EXPECT_EQ(Error(), static_cast<DWORD>(MSG_VFS_NOT_SUPPORTED));
    EXPECT_FALSE(std::filesystem::exists(File("symbolic")));
    ASSERT_TRUE(m_fileSystem->CreateLinkAt(Real("hard"), Real("file"), 0));
    EXPECT_EQ(Content("hard"), "data");
    EXPECT_EQ(std::filesystem::hard_link_count(File("file")), 2u);

    // Links are not told apart from what they name.
    SSH2::SftpAttrib plain(6);
    SSH2::SftpAttrib link(6);
    ASSERT_TRUE(m_fileSystem->GetAttributes(Real("hard"), plain, 0x3F));
    ASSERT_TRUE(m_fileSystem->GetLinkAttributes(Real("hard"), link, 0x3F));
    EXPECT_EQ(link.GetSize(), plain.GetSize());
    EXPECT_EQ(link.GetPermissions(), plain.GetPermissions());
    EXPECT_EQ(link.GetModifyTime(), plain.GetModifyTime());
}

TEST_F(RealPathOperations, AttributesSetByPath)
{
    WriteText(File("sized"), "0123456789");
    SSH2::SftpAttrib size(6);
    size.SetSize(4);
    // Setting a smaller size cuts the file: of the ten bytes the first four, "0123", remain.
    ASSERT_TRUE(m_fileSystem->SetAttributes(Real("sized"), size)) << Error();
    EXPECT_EQ(Content("sized"), "0123");
    SSH2::SftpAttrib times(6);
    times.SetModifyTime(1000000000);
    ASSERT_TRUE(m_fileSystem->SetAttributes(Real("sized"), times)) << Error();
    struct stat st;
    ASSERT_EQ(stat(File("sized").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    // With the server's own times for uploads, a client's times are not applied.
    m_server.Config().m_useServerTimestampForSftpUploads.Set(true);
    times.SetModifyTime(1200000000);
    // The call still succeeds: the ignored time is no error, and the file keeps 1000000000.
    ASSERT_TRUE(m_fileSystem->SetAttributes(Real("sized"), times));
    ASSERT_EQ(stat(File("sized").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_FALSE(m_fileSystem->SetAttributes(Real("missing"), size));
    EXPECT_EQ(Error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RealPathOperations, DiskSpaceInTheVolumesOwnUnits)
{
    DiskSpaceInfo info {};
    ASSERT_TRUE(m_fileSystem->GetDiskSpaceAt(VString("C:\\pub"), info)) << Error();
    struct statvfs fs;
    ASSERT_EQ(statvfs((m_drive + "/pub").c_str(), &fs), 0);
    EXPECT_EQ(info.fragmentSize, fs.f_frsize);
    // The fragment size is the unit of the block counts: 1000 blocks of 4096 bytes give 1000 *
    // 4096 / 4096 = 1000.
    EXPECT_EQ(info.totalBlocks, fs.f_blocks * fs.f_frsize / info.fragmentSize);
    // Free space may change between the two queries, so only the order of the two counts is
    // checked.
    EXPECT_LE(info.availableBlocks, info.freeBlocks);
    EXPECT_EQ(info.userTotalBlocks, info.totalBlocks);
    // A fixed number, not the volume's own count of file nodes.
    EXPECT_EQ(info.totalFileNodes, 1000000u);
    EXPECT_EQ(info.fileSystemId, 0u);
    EXPECT_EQ(info.maximumNameLength, fs.f_namemax);
    EXPECT_EQ(info.flags, (fs.f_flag & ST_RDONLY) != 0 ? 1u : 0u);
    EXPECT_FALSE(m_fileSystem->GetDiskSpaceAt(VString("C:\\no such folder"), info));
}
