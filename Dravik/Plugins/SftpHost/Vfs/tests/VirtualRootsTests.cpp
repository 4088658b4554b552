// The session's roots as the settings give them to a user: rights, homes, validation, variables and folder
// creation, and the home directory the file system chooses when the roots name none.

#include "RootTestSupport.h"

#include "Vfs/SftpHandle.h"

#include "VfsMessages.h"

#include "IO/VPacket.h"

#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace
{
constexpr DWORD kAllRights = 0xFFFF;

class VirtualRoots : public RootTest
{
protected:
    // Configures with the multiple-roots mode as the settings leave it.
    bool ConfigureKeepingRootsMode(VReportMessageParams& error)
    {
        m_session = new LogonTestSession(m_server, m_user);
        m_owner = new VfsTestOwner(m_server, m_session);
        m_fileSystem = new VirtualFileSystemWin32;
        return m_fileSystem->Configure(m_owner, error);
    }

    std::string Home()
    {
        VString home;
        return m_fileSystem->GetHomeDirectory(home) ? std::string(home) : std::string("<none>");
    }

    std::vector<DWORD> PostedIds()
    {
        std::vector<DWORD> ids;
        for (const auto& posted : m_owner->PostedEvents())
            ids.push_back(posted.id);
        return ids;
    }

    bool Posted(DWORD id) { return Text(id) != nullptr; }

    const std::string* Text(DWORD id)
    {
        m_posted = m_owner->PostedEvents();
        for (const auto& posted : m_posted)
            if (posted.id == id)
                return &posted.text;
        return nullptr;
    }

    // A throwaway account as the session's user. The system root is the test's private folder: the account may
    // pass through it to drive C:.
    bool LogOnThrowawayAccount()
    {
        m_pam = std::make_unique<TestPamService>();
        m_account = std::make_unique<TestAccount>();
        for (std::string folder = m_drive; folder != "/tmp" && folder.size() > 1;
             folder = std::filesystem::path(folder).parent_path())
            chmod(folder.c_str(), 0755);
        return m_account->Made() && UseAccount(*m_account);
    }

    std::vector<VfsTestOwner::Posted> m_posted;
    std::unique_ptr<TestPamService> m_pam;
    std::unique_ptr<TestAccount> m_account;
};
}

TEST_F(VirtualRoots, WithoutRootsTheSessionIsUnrestrictedAtTheTopOfTheDrives)
{
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_TRUE(m_fileSystem->IsUnrestricted());
    EXPECT_EQ(Home(), "/");
    const std::string* line = Text(MSG_VFS_HOME_DIRECTORY);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->find("'/' (Alias: <The virtual root>)"), std::string::npos) << *line;
}

TEST_F(VirtualRoots, RootsTheUserMayNotUseCloseTheChannel)
{
    AddEveryoneRoot(u"pub", "pub", VirtualRootReadData);
    MakeFolder("pub");
    UseProcessAccount();
    VReportMessageParams error;
    EXPECT_FALSE(Configure(error));
    EXPECT_EQ(error.GetMessageId(), static_cast<DWORD>(MSG_VFS_NO_ROOTS));
    const std::string* line = Text(MSG_VFS_NO_ROOTS);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->find("does not have any roots specified"), std::string::npos);
}

// A logged-on account, so that the entry of its own SID is the one its token holds.
TEST_F(VirtualRoots, TheUsersOwnHomeEntryWinsOverAGroupsWhateverTheOrder)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    ASSERT_TRUE(LogOnThrowawayAccount());
    for (const char* folder : {"first", "second", "own"})
        MakeFolder(folder);
    const VSid everyone = EveryoneSid();
    AddEveryoneRoot(u"first", "first", kAllRights | VirtualRootHome);
    AddEveryoneRoot(u"second", "second", kAllRights | VirtualRootHome);
    AddConfiguredRoot(m_server.Config(), u"own", DrivePath("own"),
                      RootAccess({{everyone.Get(), kAllRights}, {m_user->GetTokenUserSid(), VirtualRootHome}}));
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    EXPECT_EQ(Home(), "/own");
    VString rootHome;
    ASSERT_TRUE(m_fileSystem->GetRootHomeDirectory(rootHome));
    EXPECT_EQ(std::string(rootHome), "/own");
    const std::string* line = Text(MSG_VFS_HOME_DIRECTORY);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->find("'C:\\own' (Alias: own)"), std::string::npos) << *line;
}

TEST_F(VirtualRoots, OfSeveralGroupHomesTheFirstWins)
{
    for (const char* folder : {"first", "second"})
        MakeFolder(folder);
    AddEveryoneRoot(u"first", "first", kAllRights | VirtualRootHome);
    AddEveryoneRoot(u"second", "second", kAllRights | VirtualRootHome);
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_EQ(Home(), "/first");
}

TEST_F(VirtualRoots, AnUnrestrictedRootMakesTheSessionUnrestrictedAndCanBeItsHome)
{
    MakeFolder("pub");
    AddEveryoneRoot(u"pub", "pub", kAllRights);
    const VSid everyone = EveryoneSid();
    AddConfiguredRoot(m_server.Config(), u"C", "", RootAccess({{everyone.Get(), kAllRights | VirtualRootHome}}));
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_TRUE(m_fileSystem->IsUnrestricted());
    EXPECT_EQ(m_fileSystem->GetRootCount(), 1);
    EXPECT_EQ(Home(), "/C");
    VString home("/C");
    ASSERT_TRUE(m_fileSystem->TranslatePath(home, nullptr));
    EXPECT_EQ(std::string(home), "C:\\");
}

TEST_F(VirtualRoots, InvalidRootsAreLoggedAndLeftOut)
{
    for (const char* folder : {"pub", "Pub"})
        MakeFolder(folder);
    const VSid everyone = EveryoneSid();
    const VSecurityDescriptor all = RootAccess({{everyone.Get(), kAllRights}});
    AddConfiguredRoot(m_server.Config(), u"Pub", DrivePath("Pub"), all);
    AddConfiguredRoot(m_server.Config(), u"pub", DrivePath("pub"), all);
    AddConfiguredRoot(m_server.Config(), u"", DrivePath("pub"), all);
    AddConfiguredRoot(m_server.Config(), u"bare", "C:", all);
    AddConfiguredRoot(m_server.Config(), u"relative", "pub\\x", all);
    AddConfiguredRoot(m_server.Config(), u"pub", DrivePath("Pub"), all);
    AddConfiguredRoot(m_server.Config(), u"gone", DrivePath("missing"), all);
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_EQ(m_fileSystem->GetRootCount(), 2);
    EXPECT_EQ(PostedIds(), (std::vector<DWORD> {MSG_VFS_ROOT_INVALID, MSG_VFS_ROOT_NOT_QUALIFIED,
                                                 MSG_VFS_ROOT_NOT_QUALIFIED, MSG_VFS_ROOT_IN_USE,
                                                 MSG_VFS_ROOT_NOT_ACCESSIBLE, MSG_VFS_HOME_DIRECTORY}));
    const std::string* gone = Text(MSG_VFS_ROOT_NOT_ACCESSIBLE);
    ASSERT_NE(gone, nullptr);
    EXPECT_NE(gone->find("'gone' maps to 'gone' at 'C:\\missing' can not be accessed by user"), std::string::npos)
        << *gone;
    // Aliases that differ in letter case are two roots; a path takes the first in table order.
    VString path("/pub/x");
    int root = -1;
    ASSERT_TRUE(m_fileSystem->TranslatePath(path, &root));
    EXPECT_EQ(root, 0);
    EXPECT_EQ(std::string(path), "C:\\Pub\\x");

    // The root list: each name, then the byte 7.
    auto* packet = new VPacket;
    m_fileSystem->WriteRootList(packet);
    VString name;
    BYTE marker = 0;
    for (const char* expected : {"Pub", "pub"})
    {
        ASSERT_TRUE(packet->GetStringA(&name, 0, 0));
        EXPECT_EQ(std::string(name), expected);
        ASSERT_TRUE(packet->GetByte(&marker));
        EXPECT_EQ(marker, 7);
    }
    EXPECT_EQ(packet->GetRemaining(), 0u);
    packet->Release();
}

TEST_F(VirtualRoots, AnEmptyAliasIsTheOnlyRoot)
{
    MakeFolder("pub");
    MakeFolder("other");
    AddEveryoneRoot(u"", "pub", kAllRights | VirtualRootHome);
    AddEveryoneRoot(u"other", "other", kAllRights);
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_EQ(m_fileSystem->GetRootCount(), 1);
    EXPECT_TRUE(Posted(MSG_VFS_ROOT_INVALID));
    VString path("/x");
    ASSERT_TRUE(m_fileSystem->TranslatePath(path, nullptr));
    EXPECT_EQ(std::string(path), "C:\\pub\\x");
    VString top("/");
    ASSERT_TRUE(m_fileSystem->TranslatePath(top, nullptr));
    EXPECT_EQ(std::string(top), "C:\\pub");
}

TEST_F(VirtualRoots, VariablesAreExpandedAndAUsersFolderIsCreated)
{
    m_server.Config().m_autoCreateUserVirtualRootPath.Set(true);
    MakeFolder("homes");
    const VSid everyone = EveryoneSid();
    AddConfiguredRoot(m_server.Config(), u"%USER%", "C:\\homes\\%user%",
                      RootAccess({{everyone.Get(), kAllRights | VirtualRootHome}}));
    // A folder of this machine's own form becomes the drive path that holds it.
    MakeFolder("linux/side");
    AddConfiguredRoot(m_server.Config(), u"side", m_drive + "/linux/side", RootAccess({{everyone.Get(), kAllRights}}));
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    EXPECT_TRUE(std::filesystem::is_directory(m_drive + "/homes/root"));
    EXPECT_TRUE(Posted(MSG_VFS_ROOT_CREATED));
    EXPECT_EQ(Home(), "/root");
    ASSERT_EQ(m_fileSystem->GetRootCount(), 2);
    EXPECT_EQ(std::string(m_fileSystem->GetRootEntry(0).realPath), "C:\\homes\\root");
    EXPECT_EQ(std::string(m_fileSystem->GetRootEntry(1).realPath), "C:\\linux\\side");
}

TEST_F(VirtualRoots, HomeSearchInSingleRootModeEndsAtTheTop)
{
    MakeFolder("pub");
    AddEveryoneRoot(u"pub", "pub", kAllRights);
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_EQ(Home(), "/");
    // Without the user's environment no variable is tried, so none is reported.
    for (DWORD id : PostedIds())
        EXPECT_TRUE(id < MSG_VFS_HOME_SFTP_HOME_FAILED || id > MSG_VFS_HOME_SYSTEM_DRIVE_FAILED) << std::hex << id;
}

TEST_F(VirtualRoots, HomeSearchWithRootsOfTheirOwnTriesTheFixedDrives)
{
    UseProcessAccount();
    m_server.Config().m_useSingleVirtualRoot.Set(false);
    VReportMessageParams error;
    ASSERT_TRUE(ConfigureKeepingRootsMode(error));
    ASSERT_TRUE(m_fileSystem->IsMultipleRootsSupported());
    EXPECT_EQ(Home(), GetDriveTypeW(u"C:\\") == DRIVE_FIXED ? "C:/" : "Z:/");
    for (DWORD id : PostedIds())
        EXPECT_TRUE(id < MSG_VFS_HOME_SFTP_HOME_FAILED || id > MSG_VFS_HOME_NO_FIXED_DRIVES) << std::hex << id;
}

// As an ordinary account: a folder Linux refuses it stays refused whatever the root grants.
TEST_F(VirtualRoots, AFolderLinuxDeniesStaysDenied)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    ASSERT_TRUE(LogOnThrowawayAccount());
    MakeFolder("pub/secret");
    chmod((m_drive + "/pub").c_str(), 0777);
    chmod((m_drive + "/pub/secret").c_str(), 0700);
    WriteText(m_drive + "/pub/secret/data", "hidden");
    AddEveryoneRoot(u"pub", "pub", kAllRights | VirtualRootHome);
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());

    EXPECT_EQ(m_fileSystem->OpenDirectory(VString("/pub/secret")), nullptr);
    EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SSH2::SftpAttrib attributes(6);
    EXPECT_EQ(m_fileSystem->OpenVirtualFile(VString("/pub/secret/data"), SftpOpenExisting, FILE_READ_DATA,
                                            attributes, true),
              nullptr);
    EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // What the account creates is its own.
    SSH2::SftpAttrib created(6);
    created.SetType(FILE_STAT_TYPE_REGULAR);
    SftpHandle* file =
        m_fileSystem->OpenVirtualFile(VString("/pub/mine"), SftpOpenCreateNew, FILE_WRITE_DATA, created, true);
    ASSERT_NE(file, nullptr) << m_fileSystem->GetLastError().GetMessageId();
    file->Close(nullptr, nullptr);
    file->Release();
    struct stat st;
    ASSERT_EQ(stat((m_drive + "/pub/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_account->Uid());
}

TEST_F(VirtualRoots, AFixedDriveTheUserCannotListIsPassedOver)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    if (GetDriveTypeW(u"C:\\") != DRIVE_FIXED)
        GTEST_SKIP() << "drive C: is not a fixed drive here";
    ASSERT_TRUE(LogOnThrowawayAccount());
    // The account sees drive C: but may not list it.
    chmod(m_drive.c_str(), 0700);
    m_server.Config().m_useSingleVirtualRoot.Set(false);
    VReportMessageParams error;
    ASSERT_TRUE(ConfigureKeepingRootsMode(error)) << Utf16ToUtf8(error.GetTextOneLine());
    EXPECT_TRUE(Posted(MSG_VFS_HOME_FIXED_DRIVE_FAILED));
    EXPECT_FALSE(Posted(MSG_VFS_HOME_NO_FIXED_DRIVES));
    EXPECT_EQ(Home(), "Z:/");
}
