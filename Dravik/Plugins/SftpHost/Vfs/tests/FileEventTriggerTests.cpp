// The triggers of file events as the file system runs them: transfer codes at close, the conditions on the
// virtual root, the outcome of each action in the log, and the session variables of a root's name and path.

#include "VfsTestSupport.h"

#include "Vfs/SftpFileHandle.h"

#include "IO/IBuffer.h"
#include "Triggers/ExpandFolderVariables.h"

namespace
{
constexpr DWORD kAllRights = 0xFFFF;

// An action of these tests that fails, saying why.
class FailingAction final : public TriggerAction
{
public:
    explicit FailingAction(const ActionInfo& definition) : TriggerAction(definition) {}

    // Reports failure in three ways: the reason in result, a description in text and the outcome
    // as the return value.
    int Run(const TriggerSubstitutions*, const WCHAR*, IReportMessageParams* result, VUnicodeString* text,
            Trigger*) override
    {
        *text = u"mail";
        result->Reset(ERROR_ACCESS_DENIED);
        return Failed;
    }
};
}

class FileEventTriggers : public VfsTest
{
protected:
    // Leaves the configuring to Start, so that each test can add its triggers to the server's
    // configuration first.
    void SetUp() override
    {
        VfsTest::SetUp();
        MakeFolder("pub");
        MakeFolder("drop");
        AddRoot(u"pub", "pub", kAllRights);
        AddRoot(u"drop", "drop", kAllRights);
        UseProcessAccount();
    }

    void Start()
    {
        VReportMessageParams error;
        ASSERT_TRUE(Configure(error)) << Utf16ToUtf8(error.GetTextOneLine());
    }

    // A definition of the event whose one condition names the root (all users).
    void AddConditionalTrigger(const WCHAR* event, const WCHAR* root)
    {
        // The definition, with its condition and action, is handed to the configuration's trigger
        // list at the end and is not deleted here.
        auto* definition = new TriggerInfo(nullptr);
        definition->m_enabled = 1;
        // With 0 the conditions decide whether the trigger fires; the test of several actions sets
        // 1 and needs no condition.
        definition->m_fireForAll = 0;
        auto* condition = new TriggerCondition(nullptr);
        // Has to be false for the root named in the next line to count.
        condition->m_fireForAllVirtualRoots = false;
        condition->m_virtualRoot = root;
        condition->m_fireForAllUsers = true;
        definition->AddCondition(condition);
        definition->AddAction(new TestActionInfo<RecordingAction>);
        m_server.Config().m_triggers.GetValue().Add(event, definition);
    }

    // Copies the matching events in the order they were posted; an id that was never posted gives
    // an empty list.
    std::vector<VfsTestOwner::Posted> PostedWithId(DWORD id)
    {
        std::vector<VfsTestOwner::Posted> found;
        for (const auto& posted : m_owner->PostedEvents())
            if (posted.id == id)
                found.push_back(posted);
        return found;
    }
};

TEST_F(FileEventTriggers, AnUploadAndAWholeDownloadCarryTheirByteCountsAndEndOfFile)
{
    RecordEvents({u"Upload", u"Download"});
    Start();
    // 1024 * 1024 is the 1048576 expected as %B below, and exactly eight reads of 0x20000 bytes.
    const std::string data(1024 * 1024, 'd');
    SSH2::SftpAttrib attributes(6);
    SftpHandle* handle = m_fileSystem->OpenVirtualFile(VString("/pub/big.bin"), SftpOpenCreateTruncate, 2,
                                                       attributes, true);
    ASSERT_NE(handle, nullptr);
    auto* upload = dynamic_cast<SftpFileHandle*>(handle);
    ASSERT_TRUE(upload->Write(0, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    // One reference serves both closes, so it is released only after the second.
    CorvaneConfig* config = m_server.GetConfiguration();
    // The transfer event fires at the close, which needs the session and the configuration;
    // Release alone comes too late to supply them.
    upload->Close(m_session, config);
    upload->Release();

    handle = m_fileSystem->OpenVirtualFile(VString("/pub/big.bin"), SftpOpenExisting, 1, attributes, true);
    ASSERT_NE(handle, nullptr);
    auto* download = dynamic_cast<SftpFileHandle*>(handle);
    // The last read starts at 917504 and ends exactly at 1048576. No read goes past the end, yet
    // the download must still count as having reached it.
    for (ULONGLONG offset = 0; offset < data.size(); offset += 0x20000)
    {
        IBuffer* chunk = nullptr;
        ASSERT_TRUE(download->Read(&chunk, 0x20000, offset, true));
        // Each read hands out a buffer that the caller has to release.
        chunk->Release();
    }
    download->Close(m_session, config);
    download->Release();
    config->Release();

    const auto firings = Firings();
    ASSERT_EQ(firings.size(), 2u);
    // A program gets the machine's own path, never the drive form the file system keeps inside.
    const std::string path = m_drive + "/pub/big.bin";
    // The whole map is compared, so an additional code would fail the test as surely as a wrong
    // one.
    const std::map<std::string, std::string> uploaded {
        {"%R", "sftp"}, {"%P", path}, {"%C", "0"}, {"%B", "1048576"}, {"%E", "0"}};
    EXPECT_EQ(firings[0].codes, uploaded);
    const std::map<std::string, std::string> downloaded {
        {"%R", "sftp"}, {"%P", path}, {"%C", "0"}, {"%B", "1048576"}, {"%E", "1"}};
    EXPECT_EQ(firings[1].codes, downloaded);
}

TEST_F(FileEventTriggers, AConditionOnARootFiresOnlyForThatRootAndLogsTheMatch)
{
    AddConditionalTrigger(u"File Delete", u"drop");
    Start();
    WriteText(m_drive + "/pub/a.txt", "x");
    WriteText(m_drive + "/drop/b.txt", "x");
    ASSERT_TRUE(m_fileSystem->DeleteFile(VString("/pub/a.txt")));
    // The delete in pub succeeds; only the trigger stays silent, and it logs no match either.
    EXPECT_TRUE(Firings().empty());
    EXPECT_TRUE(PostedWithId(0x61290131).empty());
    ASSERT_TRUE(m_fileSystem->DeleteFile(VString("/drop/b.txt")));
    ASSERT_EQ(Firings().size(), 1u);
    const auto matched = PostedWithId(0x61290131);
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0].topic, 3);
    // Searching backwards from position 0 tests for a prefix, so whatever follows "Everyone" is
    // left open.
    EXPECT_EQ(matched[0].text.rfind("00007: File Delete trigger matched condition: alias: drop, user/group: Everyone", 0),
              0u);
}

TEST_F(FileEventTriggers, EveryActionRunsAndEachOutcomeIsLoggedInOrder)
{
    auto* definition = new TriggerInfo(nullptr);
    definition->m_enabled = 1;
    definition->m_fireForAll = 1;
    definition->AddAction(new TestActionInfo<RecordingAction>);
    // The failing action stands in the middle, so the recording one after it shows that a failure
    // does not end the run.
    definition->AddAction(new TestActionInfo<FailingAction>);
    definition->AddAction(new TestActionInfo<RecordingAction>);
    m_server.Config().m_triggers.GetValue().Add(u"Folder Create", definition);
    Start();
    SSH2::SftpAttrib attributes(6);
    // The folder is created and the call succeeds although one of the trigger's actions fails.
    ASSERT_TRUE(m_fileSystem->CreateDirectory(VString("/pub/made"), attributes));
    std::vector<DWORD> outcomes;
    // Other events may be posted in between; only the two outcome ids are kept, in their order.
    for (const auto& posted : m_owner->PostedEvents())
        if (posted.id == 0x6129006F || posted.id == 0xE1290070)
        {
            outcomes.push_back(posted.id);
            EXPECT_EQ(posted.topic, 102);
            EXPECT_EQ(posted.uriStem, m_drive + "/pub/made");
        }
    EXPECT_EQ(outcomes, (std::vector<DWORD> {0x6129006F, 0xE1290070, 0x6129006F}));
    // Only the two recording actions leave a firing; the failing one shows up in the log alone.
    EXPECT_EQ(Firings().size(), 2u);
}

TEST_F(FileEventTriggers, SessionVariablesOfARootAreExpandedForTheUser)
{
    struct Case
    {
        const char16_t* name;
        const char16_t* path;
        std::u16string expandedName;
        std::u16string expandedPath;
    };
    VUnicodeString home;
    {
        WCHAR folder[MAX_PATH] = {};
        // The expected documents folder is asked of the system with the user's token, so the test
        // does not depend on where the account's home lies.
        ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, m_user->GetToken(), 0, folder)));
        home = folder;
    }
    WCHAR program[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
    // Going up twice drops the program's name and then its folder: /opt/app/bin/tests gives
    // /opt/app.
    const std::u16string programFiles =
        Utf8ToUtf16(std::filesystem::path(Utf16ToUtf8(program)).parent_path().parent_path().string());
    // The first case expects the user to be called root, so it relies on the tests running under
    // that account.
    const Case cases[] = {
        // First occurrence only, any case.
        {u"%user%-files", u"C:\\%USER%\\%User%", u"root-files", u"C:\\root\\%User%"},
        // Without a loaded environment %HOME% stays; the documents folder is the account's.
        {u"docs", u"%HOME%\\x|%MyDocuments%", u"docs", u"%HOME%\\x|" + std::u16string(static_cast<const WCHAR*>(home))},
        // The folder that holds the program's folder, looked up without the user's token.
        {u"apps", u"%PROGRAMFILES%\\app", u"apps", programFiles + u"\\app"},
    };
    for (const Case& c : cases)
    {
        // The call rewrites both strings in place, hence the copies. Each has its own first
        // occurrence: %user% is replaced in the name, and still %USER% in the path, where the
        // second %User% stays.
        VUnicodeString name(c.name);
        VUnicodeString path(c.path);
        ExpandFolderVariables(m_user, name, path);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(name)), c.expandedName);
        EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(path)), c.expandedPath);
    }
}
