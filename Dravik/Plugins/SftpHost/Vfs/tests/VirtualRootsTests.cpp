// The session's roots as the settings give them to a user: rights, homes, validation, variables and folder
// creation, and the home directory the file system chooses when the roots name none.

#include "RootTestSupport.h"

#include "Vfs/SftpHandle.h"

#include "VfsMessages.h"

#include "IO/VPacket.h"

#include "WaitUntil.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace
{
// The tests put roots into the server's settings, choose a user and let Configure turn both into
// the session's root table, its home directory and a series of posted log events, which they then
// read back. Roots, user and environment must be ready before Configure, since it works from them.
// A root that grants the home right supplies the home; otherwise a search goes through the user's
// variables and further candidates and may end at the top. The process's own account serves most
// tests, while a throwaway account is used where the user's own SID, environment or Linux
// permissions decide.
constexpr DWORD kAllRights = 0xFFFF;

// Adds to the root fixture the lookups in the posted events, a logged-on throwaway account and the
// loading of its environment.
class VirtualRoots : public RootTest
{
protected:
    // Configures with the multiple-roots mode as the settings leave it.
    bool ConfigureKeepingRootsMode(VReportMessageParams& error)
    {
        // Unlike Configure of the base, this leaves out ClearMultipleRootsSupported, so
        // m_useSingleVirtualRoot decides. The objects go into the members before the call, so
        // TearDown releases them also when it fails.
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
        // Keeps the order of posting, so a test can compare whole sequences and not just presence.
        std::vector<DWORD> ids;
        for (const auto& posted : m_owner->PostedEvents())
            ids.push_back(posted.id);
        return ids;
    }

    // Calls Text and so replaces m_posted: a pointer obtained from Text earlier is no longer valid
    // afterwards.
    bool Posted(DWORD id) { return Text(id) != nullptr; }

    const std::string* Text(DWORD id)
    {
        // The copy is held in a member because the returned pointer points into it. The pointer
        // lasts until the next call of Text or Posted; of several events with the same id the
        // first is returned.
        m_posted = m_owner->PostedEvents();
        for (const auto& posted : m_posted)
            if (posted.id == id)
                return &posted.text;
        return nullptr;
    }

    // A throwaway account as the session's user. The system root is the test's private folder: the account may
    // pass through it to drive C:.
    // Lines of the logon's PAM environment may be given.
    bool LogOnThrowawayAccount(const char* pamEnvironment = "")
    {
        m_pam = std::make_unique<TestPamService>();
        // The temporary stream is closed at the end of this statement, so the lines are on disk
        // before UseAccount logs the user on.
        std::ofstream(TestSystemRoot() + "/pam-environment", std::ios::app) << pamEnvironment;
        m_account = std::make_unique<TestAccount>();
        // Climbs from the drive folder to the one below /tmp: for /tmp/x/drive_c it changes
        // drive_c and then x. The size check ends the climb at "/" when the system root lies
        // elsewhere. Mode 0755 lets the account enter and list but not write, so a test that needs
        // more sets it on its own folder.
        for (std::string folder = m_drive; folder != "/tmp" && folder.size() > 1;
             folder = std::filesystem::path(folder).parent_path())
            chmod(folder.c_str(), 0755);
        // No logon is tried when the account could not be made.
        return m_account->Made() && UseAccount(*m_account);
    }

    // Loads the user's profile and environment on a worker, as the session does before the channel starts.
    bool LoadEnvironment()
    {
        auto* workers = new VThreadPool(1);
        const bool started = workers->Start();
        // The server needs the pool's port before the load is started, as the work is run by that
        // pool's thread.
        m_server.SetWorkerCompletionPort(workers->GetCompletionPort());
        auto* sink = new EnvironmentSink;
        if (started)
            m_user->LoadUserEnvironment(sink, 0);
        // The order of the conditions matters: m_resultId is written by the worker and may be read
        // only once m_done is seen. A result id of 0 means success.
        const bool loaded = started && WaitUntil([&] { return sink->m_done.load(); }) && sink->m_resultId == 0;
        sink->Release();
        workers->Stop(true);
        workers->Release();
        // The pool is gone by now, so the server must not keep its port.
        m_server.SetWorkerCompletionPort(nullptr);
        return loaded;
    }

    class EnvironmentSink final : public VUnknown<IUserEnvironmentSink>
    {
    public:
        void OnUserEnvironment(IReportMessageParams* result, IUserEnvironment*, DWORD) override
        {
            // The id is stored before the flag, so a thread that sees m_done true also sees the
            // id.
            m_resultId = result->GetMessageId();
            m_done.store(true);
        }

        std::atomic<bool> m_done {false};
        // Starts as a value other than 0, so a result that never came cannot pass for success.
        DWORD m_resultId = 0xFFFFFFFF;
    };

    std::vector<VfsTestOwner::Posted> m_posted;
    // Both live until the fixture is destroyed, which is after TearDown has released the user who
    // was logged on with them.
    std::unique_ptr<TestPamService> m_pam;
    std::unique_ptr<TestAccount> m_account;
};
}

// Without roots the session sees the machine's one tree: its top is the root folder, and it never shows roots of
// its own, whatever the settings and the client ask.
TEST_F(VirtualRoots, WithoutRootsTheSessionIsUnrestrictedAtTheMachinesRoot)
{
    UseProcessAccount();
    m_server.Config().m_useSingleVirtualRoot.Set(false);
    VReportMessageParams error;
    ASSERT_TRUE(ConfigureKeepingRootsMode(error));
    EXPECT_TRUE(m_fileSystem->IsUnrestricted());
    EXPECT_FALSE(m_fileSystem->IsMultipleRootsSupported());
    m_fileSystem->SetMultipleRootsSupported();
    EXPECT_FALSE(m_fileSystem->IsMultipleRootsSupported());
    // With no root to take a home from, the home is the top itself.
    EXPECT_EQ(Home(), "/");
    const std::string* line = Text(MSG_VFS_HOME_DIRECTORY);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->find("'/' (Alias: <Unrestricted>)"), std::string::npos) << *line;
    // The messages of the home search lie in this range of ids; none of them may appear, since the
    // home was settled without a search.
    for (DWORD id : PostedIds())
        EXPECT_TRUE(id < MSG_VFS_HOME_SFTP_HOME_FAILED || id > MSG_VFS_HOME_NO_FIXED_DRIVES) << std::hex << id;
}

TEST_F(VirtualRoots, RootsTheUserMayNotUseCloseTheChannel)
{
    // The right to read data alone does not make the root usable. The session is then left without
    // roots and Configure fails, instead of giving the unrestricted session that an empty table
    // gives.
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
    // The first two homes are granted through Everyone and stand earlier in the table, so an
    // order-based choice would give /first.
    AddEveryoneRoot(u"first", "first", kAllRights | VirtualRootHome);
    AddEveryoneRoot(u"second", "second", kAllRights | VirtualRootHome);
    // Everyone's entry makes the root usable, while the home right comes from the user's own SID
    // alone. That SID is known only after the logon, so the root is added here and not earlier.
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
    // The log shows the machine's own path of the home.
    EXPECT_NE(line->find("'" + m_drive + "/own' (Alias: own)"), std::string::npos) << *line;
}

TEST_F(VirtualRoots, OfSeveralGroupHomesTheFirstWins)
{
    for (const char* folder : {"first", "second"})
        MakeFolder(folder);
    // Both homes come through Everyone, so neither is closer to the user and the table order
    // decides.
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
    // An empty path makes this the unrestricted root. It also carries the home right, and its
    // alias tmp names the home.
    AddConfiguredRoot(m_server.Config(), u"tmp", "", RootAccess({{everyone.Get(), kAllRights | VirtualRootHome}}));
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_TRUE(m_fileSystem->IsUnrestricted());
    // The unrestricted root is not counted: of the two configured roots only pub is in the table,
    // at index 0.
    EXPECT_EQ(m_fileSystem->GetRootCount(), 1);
    // Outside the roots the session sees the machine's own folders: its home is /tmp of this machine.
    EXPECT_EQ(Home(), "/tmp");
    // A path outside the roots is translated to drive Z:, which holds the machine's tree, so /tmp
    // becomes Z:\tmp.
    VString home("/tmp");
    ASSERT_TRUE(m_fileSystem->TranslatePath(home, nullptr));
    EXPECT_EQ(std::string(home), "Z:\\tmp");
    // A path that begins with an alias still goes to its root, even though the session is
    // unrestricted.
    VString pub("/pub/x");
    int root = -1;
    ASSERT_TRUE(m_fileSystem->TranslatePath(pub, &root));
    EXPECT_EQ(root, 0);
    EXPECT_EQ(std::string(pub), "C:\\pub\\x");
    // The top lists the machine's root folder and then the roots.
    IDirectoryHandle* top = m_fileSystem->OpenDirectory(VString("/"));
    ASSERT_NE(top, nullptr);
    std::vector<std::string> names;
    VString name;
    SSH2::SftpAttrib attributes(6);
    // ReadEntry returns false at the end of the list; the names are kept in the order given, which
    // the check of the last one needs.
    while (top->ReadEntry(name, attributes))
        names.emplace_back(name);
    top->Release();
    EXPECT_NE(std::find(names.begin(), names.end(), "etc"), names.end());
    // Must be fatal: back() on an empty vector is undefined.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "pub");
    // Drive letters are not offered as names at the top.
    EXPECT_EQ(std::find(names.begin(), names.end(), "C"), names.end());
}

TEST_F(VirtualRoots, InvalidRootsAreLoggedAndLeftOut)
{
    for (const char* folder : {"pub", "Pub"})
        MakeFolder(folder);
    const VSid everyone = EveryoneSid();
    const VSecurityDescriptor all = RootAccess({{everyone.Get(), kAllRights}});
    AddConfiguredRoot(m_server.Config(), u"Pub", DrivePath("Pub"), all);
    AddConfiguredRoot(m_server.Config(), u"pub", DrivePath("pub"), all);
    // An empty alias can only stand alone, so after two accepted roots it is invalid.
    AddConfiguredRoot(m_server.Config(), u"", DrivePath("pub"), all);
    // A drive without a folder path is not a full path, and neither is the relative path of the
    // next root.
    AddConfiguredRoot(m_server.Config(), u"bare", "C:", all);
    AddConfiguredRoot(m_server.Config(), u"relative", "pub\\x", all);
    // Repeats the alias pub in the same letter case, which is refused, whereas Pub beside pub is
    // accepted.
    AddConfiguredRoot(m_server.Config(), u"pub", DrivePath("Pub"), all);
    AddConfiguredRoot(m_server.Config(), u"gone", DrivePath("missing"), all);
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_EQ(m_fileSystem->GetRootCount(), 2);
    // One event for each root left out, in table order: the empty alias, bare, relative, the
    // second pub and gone. The home is logged last, after all roots were examined.
    EXPECT_EQ(PostedIds(), (std::vector<DWORD> {MSG_VFS_ROOT_INVALID, MSG_VFS_ROOT_NOT_QUALIFIED,
                                                 MSG_VFS_ROOT_NOT_QUALIFIED, MSG_VFS_ROOT_IN_USE,
                                                 MSG_VFS_ROOT_NOT_ACCESSIBLE, MSG_VFS_HOME_DIRECTORY}));
    const std::string* gone = Text(MSG_VFS_ROOT_NOT_ACCESSIBLE);
    ASSERT_NE(gone, nullptr);
    // The message shows the alias twice, as configured and as expanded; without variables in it
    // both are gone.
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
    // Nothing follows the last root: neither a count nor an end mark.
    EXPECT_EQ(packet->GetRemaining(), 0u);
    packet->Release();
}

TEST_F(VirtualRoots, AnEmptyAliasIsTheOnlyRoot)
{
    MakeFolder("pub");
    MakeFolder("other");
    // With an empty alias the root's folder is itself the top, so client paths carry no root name.
    AddEveryoneRoot(u"", "pub", kAllRights | VirtualRootHome);
    AddEveryoneRoot(u"other", "other", kAllRights);
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_EQ(m_fileSystem->GetRootCount(), 1);
    // The second root is well formed, but it cannot stand beside the empty alias and is reported
    // as invalid.
    EXPECT_TRUE(Posted(MSG_VFS_ROOT_INVALID));
    VString path("/x");
    ASSERT_TRUE(m_fileSystem->TranslatePath(path, nullptr));
    EXPECT_EQ(std::string(path), "C:\\pub\\x");
    // The top gives the folder without a trailing backslash: "/" becomes C:\pub, not C:\pub\.
    VString top("/");
    ASSERT_TRUE(m_fileSystem->TranslatePath(top, nullptr));
    EXPECT_EQ(std::string(top), "C:\\pub");
}

TEST_F(VirtualRoots, VariablesAreExpandedAndAUsersFolderIsCreated)
{
    m_server.Config().m_autoCreateUserVirtualRootPath.Set(true);
    // Only the parent folder is made; homes/root is left for Configure to create.
    MakeFolder("homes");
    const VSid everyone = EveryoneSid();
    // Variables are expanded in alias and path alike, and their letter case does not matter. The
    // process account is root, so the alias becomes root and the path C:\homes\root.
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
    // kAllRights does not include the home right, so no root supplies the home and the search
    // begins.
    AddEveryoneRoot(u"pub", "pub", kAllRights);
    UseProcessAccount();
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error));
    EXPECT_EQ(Home(), "/");
    // Without the user's environment no variable is tried, so none is reported.
    for (DWORD id : PostedIds())
        EXPECT_TRUE(id < MSG_VFS_HOME_SFTP_HOME_FAILED || id > MSG_VFS_HOME_SYSTEM_DRIVE_FAILED) << std::hex << id;
}

// As an ordinary account: a folder Linux refuses it stays refused whatever the root grants.
TEST_F(VirtualRoots, AFolderLinuxDeniesStaysDenied)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    ASSERT_TRUE(LogOnThrowawayAccount());
    MakeFolder("pub/secret");
    // Opened to everyone so that the account can create a file here later. The mode is set
    // explicitly because the umask limits the one a new folder gets.
    chmod((m_drive + "/pub").c_str(), 0777);
    // The folder belongs to the account running the tests, so 0700 shuts the throwaway account
    // out.
    chmod((m_drive + "/pub/secret").c_str(), 0700);
    WriteText(m_drive + "/pub/secret/data", "hidden");
    AddEveryoneRoot(u"pub", "pub", kAllRights | VirtualRootHome);
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());

    // The root grants everything, so this refusal can only come from the folder's Linux mode.
    EXPECT_EQ(m_fileSystem->OpenDirectory(VString("/pub/secret")), nullptr);
    EXPECT_EQ(m_fileSystem->GetLastError().GetMessageId(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SSH2::SftpAttrib attributes(6);
    // The file is refused because its folder cannot be entered, whatever the file's own mode
    // allows.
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
    // The owner is the logged-on account and not root, under which the test process runs: the file
    // was created with the user's identity.
    EXPECT_EQ(st.st_uid, m_account->Uid());
}

TEST_F(VirtualRoots, AFixedDriveOutsideTheRootsIsPassedOver)
{
    if (GetDriveTypeW(u"C:\\") != DRIVE_FIXED)
        GTEST_SKIP() << "drive C: is not a fixed drive here";
    MakeFolder("pub");
    AddEveryoneRoot(u"pub", "pub", kAllRights);
    UseProcessAccount();
    // The drive candidates belong to the multiple-roots mode, so this test must use the
    // configuring call that keeps it.
    m_server.Config().m_useSingleVirtualRoot.Set(false);
    VReportMessageParams error;
    ASSERT_TRUE(ConfigureKeepingRootsMode(error)) << Utf16ToUtf8(error.GetTextOneLine());
    ASSERT_TRUE(m_fileSystem->IsMultipleRootsSupported());
    // A fixed drive was found but no root covers its top, so it is logged as failed; the message
    // for having no fixed drive at all would be wrong here.
    EXPECT_TRUE(Posted(MSG_VFS_HOME_FIXED_DRIVE_FAILED));
    EXPECT_FALSE(Posted(MSG_VFS_HOME_NO_FIXED_DRIVES));
    // In this mode a path names its root with a colon, so the top of pub is "pub:/" and not
    // "/pub".
    EXPECT_EQ(Home(), "pub:/");
}

// The user's variables in their order: a refused or unset one is logged and the next tried.
TEST_F(VirtualRoots, HomeSearchTakesTheFirstVariableThatNamesAListableFolder)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    MakeFolder("pub/in");
    AddEveryoneRoot(u"pub", "pub", kAllRights);
    ASSERT_TRUE(LogOnThrowawayAccount("DRAVIK_FILE_HOME=/missing\nDRAVIK_SFTP_HOME=/pub/in\n"));
    // Must precede Configure: without the loaded environment the search tries no variable.
    ASSERT_TRUE(LoadEnvironment());
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    EXPECT_EQ(Home(), "/pub/in");
    const std::string* refused = Text(MSG_VFS_HOME_FILE_HOME_FAILED);
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused->find("DRAVIK_FILE_HOME '/missing' failed for the user"), std::string::npos) << *refused;
    // DRAVIK_SFTP_HOME is tried second and accepted, so only the refusal of the first variable is
    // logged.
    EXPECT_FALSE(Posted(MSG_VFS_HOME_SFTP_HOME_FAILED));
}

TEST_F(VirtualRoots, HomeSearchLogsEveryRefusedCandidateBeforeTheTop)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    MakeFolder("pub/in");
    AddEveryoneRoot(u"pub", "pub", kAllRights);
    // DRAVIK_HOME is taken as a real path only: a client path there is refused.
    ASSERT_TRUE(LogOnThrowawayAccount("DRAVIK_HOME=/pub/in\n"));
    ASSERT_TRUE(LoadEnvironment());
    VReportMessageParams error;
    ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    EXPECT_EQ(Home(), "/");
    std::vector<DWORD> search;
    // Keeps only the messages of refused candidates, so other events do not disturb the comparison
    // below.
    for (DWORD id : PostedIds())
        if (id >= MSG_VFS_HOME_SFTP_HOME_FAILED && id <= MSG_VFS_HOME_FIXED_DRIVE_FAILED)
            search.push_back(id);
    // The sequence shows the order of the search: the three variables, then the documents folder.
    // No drive follows, because Configure has switched to the single-root mode.
    EXPECT_EQ(search, (std::vector<DWORD> {MSG_VFS_HOME_FILE_HOME_FAILED, MSG_VFS_HOME_SFTP_HOME_FAILED,
                                            MSG_VFS_HOME_HOME_FAILED, MSG_VFS_HOME_DOCUMENTS_FAILED}));
    const std::string* unset = Text(MSG_VFS_HOME_FILE_HOME_FAILED);
    ASSERT_NE(unset, nullptr);
    // An unset variable is reported like a refused one, with an empty path between the quotes.
    EXPECT_NE(unset->find("DRAVIK_FILE_HOME '' failed"), std::string::npos) << *unset;
}
