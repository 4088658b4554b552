// The client-path operations: the rights each one asks of a root, the errors of the top pseudo-directory, and the
// file events they fire with their codes, recorded by a trigger action.

#include "VfsTestSupport.h"

#include "Vfs/SftpHandle.h"

#include <sys/stat.h>

namespace
{
constexpr DWORD kAllRights = 0xFFFF;
// Everything but deleting files and removing folders.
constexpr DWORD kNoDeleting = kAllRights & ~(VirtualRootDeleteFile | VirtualRootRemoveDirectory);
}

class ClientPathOperations : public VfsTest
{
protected:
    void ConfigureRoots(DWORD pubRights, DWORD dropRights = kAllRights)
    {
        MakeFolder("pub");
        MakeFolder("drop");
        AddRoot(u"pub", "pub", pubRights);
        AddRoot(u"drop", "drop", dropRights);
        RecordEvents({u"Folder Create", u"Folder Delete", u"File Delete", u"Folder Rename", u"File Rename"});
        UseProcessAccount();
        VReportMessageParams error;
        ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    }

    DWORD LastError() { return m_fileSystem->GetLastError().GetMessageId(); }

    std::string Pub(const std::string& name) const { return m_drive + "/pub/" + name; }
};

TEST_F(ClientPathOperations, TreeChangesFireTheirEventsWithTheFileCodes)
{
    ConfigureRoots(kAllRights);
    SSH2::SftpAttrib attributes(6);
    ASSERT_TRUE(m_fileSystem->CreateDirectory(VString("/pub/new"), attributes));
    EXPECT_TRUE(std::filesystem::is_directory(Pub("new")));
    WriteText(Pub("a.txt"), "x");
    ASSERT_TRUE(m_fileSystem->Rename(VString("/pub/a.txt"), VString("/pub/b.txt"), 0));
    ASSERT_TRUE(m_fileSystem->DeleteFile(VString("/pub/b.txt")));
    ASSERT_TRUE(m_fileSystem->RemoveDirectory(VString("/pub/new")));

    const auto firings = Firings();
    ASSERT_EQ(firings.size(), 4u);
    // Programs and the log get the machine's own paths.
    const std::map<std::string, std::string> created {{"%R", "sftp"}, {"%P", Pub("new")}, {"%C", "0"}};
    EXPECT_EQ(firings[0].codes, created);
    EXPECT_EQ(firings[0].path, Pub("new"));
    // A rename names the new path and the old one.
    const std::map<std::string, std::string> renamed {
        {"%R", "sftp"}, {"%P", Pub("b.txt")}, {"%O", Pub("a.txt")}, {"%C", "0"}};
    EXPECT_EQ(firings[1].codes, renamed);
    EXPECT_EQ(firings[2].codes.at("%P"), Pub("b.txt"));
    EXPECT_EQ(firings[2].codes.count("%O"), 0u);
    EXPECT_EQ(firings[3].codes.at("%P"), Pub("new"));
    // The trigger logged that it ran, through the file system's owner, on the file-transfer topic.
    bool executed = false;
    for (const auto& posted : m_owner->PostedEvents())
        executed = executed || (posted.id == 0x6129006F && posted.topic == 102 &&
                                posted.uriStem == Pub("b.txt"));
    EXPECT_TRUE(executed);
}

TEST_F(ClientPathOperations, RefusedOperationsReportAccessDeniedAndFireOnErrorAsConfigured)
{
    ConfigureRoots(kNoDeleting);
    WriteText(Pub("keep.txt"), "x");
    MakeFolder("pub/folder");
    EXPECT_FALSE(m_fileSystem->DeleteFile(VString("/pub/keep.txt")));
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(std::filesystem::exists(Pub("keep.txt")));
    EXPECT_FALSE(m_fileSystem->RemoveDirectory(VString("/pub/folder")));
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // "Fire File Triggers On Error" is on: the failed delete fires with the system's code; a folder removal fires
    // whatever happens.
    auto firings = Firings();
    ASSERT_EQ(firings.size(), 2u);
    EXPECT_EQ(firings[0].codes.at("%C"), "5");
    EXPECT_EQ(firings[1].codes.at("%C"), "5");

    // Turned off, a failed delete fires nothing, a failed folder removal still does.
    m_server.Config().m_fireFileTriggersOnError.Set(false);
    EXPECT_FALSE(m_fileSystem->DeleteFile(VString("/pub/keep.txt")));
    EXPECT_FALSE(m_fileSystem->RemoveDirectory(VString("/pub/folder")));
    firings = Firings();
    ASSERT_EQ(firings.size(), 3u);
    EXPECT_EQ(firings[2].path, Pub("folder"));

    // Renaming onto an existing file where the user may not delete: overwrite is dropped and the refusal is
    // access denied, not a name clash.
    WriteText(m_drive + "/drop/other.txt", "y");
    EXPECT_FALSE(m_fileSystem->Rename(VString("/drop/other.txt"), VString("/pub/keep.txt"), VfsRenameOverwrite));
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(std::filesystem::exists(m_drive + "/drop/other.txt"));
}

TEST_F(ClientPathOperations, TheTopPseudoDirectoryAnswersEachOperationItsOwnWay)
{
    ConfigureRoots(kAllRights);
    SSH2::SftpAttrib attributes(6);
    struct Case
    {
        const char* name;
        std::function<bool()> operation;
        DWORD error;
    };
    const std::vector<Case> cases {
        {"mkdir /", [&] { return m_fileSystem->CreateDirectory(VString("/"), attributes); }, ERROR_FILE_EXISTS},
        {"mkdir /newroot", [&] { return m_fileSystem->CreateDirectory(VString("/newroot"), attributes); },
         ERROR_ACCESS_DENIED},
        {"mkdir in a missing folder",
         [&] { return m_fileSystem->CreateDirectory(VString("/pub/missing/new"), attributes); }, ERROR_PATH_NOT_FOUND},
        {"rmdir /", [&] { return m_fileSystem->RemoveDirectory(VString("/")); }, ERROR_ACCESS_DENIED},
        {"remove /", [&] { return m_fileSystem->DeleteFile(VString("/")); }, ERROR_ACCESS_DENIED},
        {"setstat /", [&] { return m_fileSystem->SetPathAttributes(VString("/"), attributes); }, ERROR_ACCESS_DENIED},
        {"rename /", [&] { return m_fileSystem->Rename(VString("/"), VString("/pub/x"), 0); }, ERROR_ACCESS_DENIED},
        {"rename to /", [&] { return m_fileSystem->Rename(VString("/pub"), VString("/"), 0); }, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases)
    {
        EXPECT_FALSE(c.operation()) << c.name;
        EXPECT_EQ(LastError(), c.error) << c.name;
    }
    // Resolving "/" gives "/"; its space is zeros with names of 255.
    VString path("/");
    ASSERT_TRUE(m_fileSystem->RealPath(path, attributes));
    EXPECT_EQ(std::string(path), "/");
    DiskSpaceInfo space {};
    space.totalBlocks = 7;
    ASSERT_TRUE(m_fileSystem->GetDiskSpace(VString("/"), space));
    EXPECT_EQ(space.totalBlocks, 0u);
    EXPECT_EQ(space.maximumNameLength, 255u);
    // Opening "/" gives the pseudo-directory.
    SftpHandle* top = m_fileSystem->OpenVirtualFile(VString("/"), SftpOpenExisting, 1, attributes, true);
    ASSERT_NE(top, nullptr);
    EXPECT_NE(dynamic_cast<IDirectoryHandle*>(top), nullptr);
    top->Release();
}

TEST_F(ClientPathOperations, OpenOrCreateWithoutTheRightToCreateOpensWhatExists)
{
    ConfigureRoots(kAllRights & ~VirtualRootCreateFile);
    WriteText(Pub("there.txt"), "x");
    SSH2::SftpAttrib attributes(6);
    SftpHandle* handle = m_fileSystem->OpenVirtualFile(VString("/pub/there.txt"), SftpOpenOrCreate, 2, attributes, true);
    ASSERT_NE(handle, nullptr) << Utf16ToUtf8(m_fileSystem->GetLastError().GetTextOneLine());
    handle->Release();
    EXPECT_EQ(m_fileSystem->OpenVirtualFile(VString("/pub/missing.txt"), SftpOpenOrCreate, 2, attributes, true),
              nullptr);
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(std::filesystem::exists(Pub("missing.txt")));
    // Create-new fails outright.
    EXPECT_EQ(m_fileSystem->OpenVirtualFile(VString("/pub/new.txt"), SftpOpenCreateNew, 2, attributes, true), nullptr);
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(ClientPathOperations, AnOpenAnswersAMissingNameOrFolderBeforeTheRootsRightsAndItsOwnReasons)
{
    // pub may not create files, drop may do everything.
    ConfigureRoots(kAllRights & ~VirtualRootCreateFile);
    WriteText(Pub("there.txt"), "x");
    WriteText(m_drive + "/drop/there.txt", "x");
    struct Case
    {
        const char* path;
        DWORD disposition;
        DWORD access;
        DWORD error;
    };
    const std::vector<Case> cases {
        // A missing folder is the answer, not the right to create that the root withholds.
        {"/pub/missing/new.txt", SftpOpenCreateNew, 2, ERROR_PATH_NOT_FOUND},
        {"/pub/missing/new.txt", SftpOpenOrCreate, 2, ERROR_PATH_NOT_FOUND},
        {"/pub/there.txt/new.txt", SftpOpenCreateNew, 2, ERROR_PATH_NOT_FOUND},
        {"/pub/there.txt/", SftpOpenExisting, 1, ERROR_PATH_NOT_FOUND},
        // A missing name in a folder that is there: the root's refusal.
        {"/pub/new.txt", SftpOpenCreateTruncate, 2, ERROR_ACCESS_DENIED},
        // Where the root allows it, the open's own answers.
        {"/drop/missing.txt", SftpOpenExisting, 1, ERROR_FILE_NOT_FOUND},
        {"/drop/missing/new.txt", SftpOpenCreateTruncate, 2, ERROR_PATH_NOT_FOUND},
        {"/drop/missing/old.txt", SftpOpenExisting, 1, ERROR_PATH_NOT_FOUND},
        {"/drop/there.txt", SftpOpenCreateNew, 2, ERROR_FILE_EXISTS},
        {"/drop/there.txt/", SftpOpenExisting, 1, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        SSH2::SftpAttrib attributes(6);
        attributes.SetType(FILE_STAT_TYPE_REGULAR);
        EXPECT_EQ(m_fileSystem->OpenVirtualFile(VString(c.path), c.disposition, c.access, attributes, true), nullptr)
            << c.path;
        EXPECT_EQ(LastError(), c.error) << c.path << " " << c.disposition;
    }
    EXPECT_FALSE(std::filesystem::exists(Pub("new.txt")));
}

TEST_F(ClientPathOperations, AHardLinkNeedsReadingAndWhereTheLinkMayWriteWritingTheFile)
{
    // pub may be read but not written; drop may be written.
    ConfigureRoots(kAllRights & ~VirtualRootWriteData, kAllRights);
    WriteText(Pub("data.txt"), "x");
    // A link in drop would let the user write pub's file: refused.
    EXPECT_FALSE(m_fileSystem->CreateLink(VString("/drop/link.txt"), VString("/pub/data.txt"), 0));
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(std::filesystem::exists(m_drive + "/drop/link.txt"));
    // Within drop, both rights are there.
    WriteText(m_drive + "/drop/own.txt", "y");
    ASSERT_TRUE(m_fileSystem->CreateLink(VString("/drop/own-link.txt"), VString("/drop/own.txt"), 0))
        << Utf16ToUtf8(m_fileSystem->GetLastError().GetTextOneLine());
    struct stat info {};
    ASSERT_EQ(stat((m_drive + "/drop/own.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 2u);
    // Symbolic links are not offered.
    EXPECT_FALSE(m_fileSystem->CreateLink(VString("/drop/sym.txt"), VString("/drop/own.txt"), 1));
    EXPECT_EQ(LastError(), 0xE1290052u);
}

TEST_F(ClientPathOperations, AFolderTheAccountMayNotReadStaysClosedWhateverTheRootGrants)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount account;
    ASSERT_TRUE(account.Made());
    const std::string pub = MakeFolder("pub");
    const std::string secret = MakeFolder("pub/secret");
    WriteText(secret + "/hidden.txt", "x");
    // The account reaches the root's folder through the system root.
    for (std::filesystem::path at = m_drive; at != at.root_path(); at = at.parent_path())
    {
        struct stat folder {};
        if (stat(at.c_str(), &folder) == 0)
            chmod(at.c_str(), folder.st_mode | S_IXOTH);
    }
    chmod(pub.c_str(), 0777);
    chmod(secret.c_str(), 0700);
    AddRoot(u"pub", "pub", kAllRights);
    RecordEvents({u"File Delete"});
    ASSERT_TRUE(UseAccount(account));
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());

    EXPECT_EQ(m_fileSystem->OpenDirectory(VString("/pub/secret")), nullptr);
    EXPECT_FALSE(m_fileSystem->DeleteFile(VString("/pub/secret/hidden.txt")));
    EXPECT_TRUE(std::filesystem::exists(secret + "/hidden.txt"));
    // What the account may do, it does as itself: its new folder is its own.
    SSH2::SftpAttrib attributes(6);
    ASSERT_TRUE(m_fileSystem->CreateDirectory(VString("/pub/mine"), attributes))
        << Utf16ToUtf8(m_fileSystem->GetLastError().GetTextOneLine());
    struct stat info {};
    ASSERT_EQ(stat((pub + "/mine").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, account.Uid());
}

TEST_F(ClientPathOperations, AnUnrestrictedSessionSeesEveryVolumeAsAClientPath)
{
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    ASSERT_TRUE(m_fileSystem->IsUnrestricted());
    VArray<VVolumeIterator::VolumeInformation> volumes;
    ASSERT_TRUE(m_fileSystem->GetVolumeInformation(VString(), volumes));
    ASSERT_GT(volumes.GetCount(), 0u);
    bool top = false;
    for (size_t i = 0; i < volumes.GetCount(); ++i)
    {
        const std::string mount = Utf16ToUtf8(static_cast<const WCHAR*>(volumes[i].mountPath));
        EXPECT_EQ(mount.rfind("/", 0), 0u) << mount;
        top = top || mount == "/";
    }
    // The volumes are where the machine mounts them.
    EXPECT_TRUE(top);
    VArray<VVolumeIterator::VolumeInformation> one;
    ASSERT_TRUE(m_fileSystem->GetVolumeInformation(VString("/tmp"), one));
    ASSERT_EQ(one.GetCount(), 1u);
}

TEST_F(ClientPathOperations, RenameCopyAndHardLinkBetweenTwoRootsAreDecidedByTheRights)
{
    ConfigureRoots(kAllRights, kAllRights & ~VirtualRootCreateFile);
    WriteText(Pub("a.txt"), "a");
    WriteText(m_drive + "/drop/d.txt", "d");
    std::filesystem::create_directory_symlink("/tmp", Pub("out"));
    auto text = [&] { return Utf16ToUtf8(m_fileSystem->GetLastError().GetTextOneLine()); };

    // Each path lies in its own root, and each is kept beneath it.
    ASSERT_TRUE(m_fileSystem->Rename(VString("/drop/d.txt"), VString("/pub/d.txt"), 0)) << text();
    EXPECT_TRUE(std::filesystem::exists(Pub("d.txt")));
    SSH2::SftpAttrib attributes(6);
    WriteText(m_drive + "/drop/e.txt", "e");
    ASSERT_TRUE(m_fileSystem->CopyFile(VString("/drop/e.txt"), VString("/pub/e.txt"), 0, attributes)) << text();
    ASSERT_TRUE(m_fileSystem->CreateLink(VString("/pub/hard.txt"), VString("/drop/e.txt"), 0)) << text();
    struct stat info {};
    ASSERT_EQ(stat((m_drive + "/drop/e.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 2u);

    // The rights still decide: drop takes no new files.
    EXPECT_FALSE(m_fileSystem->Rename(VString("/pub/a.txt"), VString("/drop/a.txt"), 0));
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(m_fileSystem->CopyFile(VString("/pub/a.txt"), VString("/drop/a.txt"), 0, attributes));
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // And a link in the other root still cannot lead out of it.
    WriteText(m_drive + "/drop/between-roots.txt", "f");
    EXPECT_FALSE(m_fileSystem->Rename(VString("/drop/between-roots.txt"), VString("/pub/out/between-roots.txt"), 0));
    EXPECT_TRUE(std::filesystem::exists(m_drive + "/drop/between-roots.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/between-roots.txt"));
}
