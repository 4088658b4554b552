// The package's entry points and rules, called directly with a dispatch table of the test's own that counts
// what the package leaves on the heap.

#include "PackageFixture.h"
#include "Package.h"
#include "PackageLog.h"
#include "TokenInformationBuilder.h"

#include "zelpka10Messages.h"

#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include "IO/ProductInfo.h"
#include "IO/VLogEvent.h"

#include "Win32/EventLog.h"
#include "Win32/Win32.h"
#include "Win32/Winsock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// The package stops its watcher before the process ends, as its library's detach does.
class PackageEnvironment : public ::testing::Environment
{
public:
    void TearDown() override { StopSettingsWatcher(); }
};
// The variable exists to make the registration run during static initialization, before the tests
// start. GoogleTest owns the environment and deletes it.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new PackageEnvironment);

TEST_F(Package, AnAccountNamedBySidLogsOnAndLeavesNothingBehindAtItsEnd)
{
    const std::vector<BYTE> root = SidOf(u"root");
    ASSERT_FALSE(root.empty());
    LogonResult r = Logon(Record(1, "root", root));
    ASSERT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    EXPECT_EQ(r.account, "root");
    ASSERT_NE(r.record, nullptr);
    EXPECT_TRUE(EqualSid(r.record->User.User.Sid, const_cast<BYTE*>(root.data())));
    // Every group the authority adds by itself is gone: only the logon SID is left, last.
    ASSERT_EQ(r.record->Groups->GroupCount, 1u);
    const SID_AND_ATTRIBUTES& logon = r.record->Groups->Groups[0];
    // The last two parts of the logon SID are the halves of the logon id, high part first:
    // HighPart 0 and LowPart 1000 give S-1-5-5-0-1000.
    EXPECT_EQ(SidText(logon.Sid), "S-1-5-5-" + std::to_string(r.logonId.HighPart) + "-" +
                                      std::to_string(r.logonId.LowPart));
    EXPECT_EQ(logon.Attributes, 0xC0000007u);

    const auto* profile = static_cast<MSV1_0_INTERACTIVE_PROFILE*>(r.profile);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->MessageType, MsV1_0InteractiveProfile);
    EXPECT_EQ(std::u16string(profile->HomeDirectory.Buffer, profile->HomeDirectory.Length / 2), u"/root");
    EXPECT_EQ(profile->LogonScript.Buffer, nullptr);
    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(computer, &length));
    EXPECT_EQ(std::u16string(profile->LogonServer.Buffer, profile->LogonServer.Length / 2), computer);
    EXPECT_NE(m_log.Text(MSG_LSA_USING_LOCAL_MACHINE).find("Using local machine to retrieve user information for root"),
              std::string::npos)
        << m_log.Text(MSG_LSA_USING_LOCAL_MACHINE);
    // The profile is a single block, the structure followed by the characters of its strings
    // without terminating nulls. The home directory "/root" therefore adds 10 bytes.
    EXPECT_EQ(r.profileSize, sizeof *profile + profile->HomeDirectory.Length + profile->FullName.Length +
                                 profile->LogonServer.Length);
    // The profile came from AllocateClient, so it is freed without touching the counter.
    free(r.profile);

    // The authority frees the record once the token is made; the end of the session frees its parts, once.
    CountedFree(r.record);
    LogonTerminated(&r.logonId);
    EXPECT_EQ(g_heapBlocks, m_blocksBefore);
    // The second call must find nothing left for this logon id. Freeing the parts again would take
    // the counter below m_blocksBefore.
    LogonTerminated(&r.logonId);
    EXPECT_EQ(g_heapBlocks, m_blocksBefore);
}

TEST_F(Package, SubmitBuffersThatNameNoAccountAreRefused)
{
    const std::vector<BYTE> root = SidOf(u"root");
    std::vector<BYTE> cut = Record(1, "root", root);
    // The SID's length field still gives the full size, so the record now promises three bytes
    // more than it has.
    cut.resize(cut.size() - 3);
    std::vector<BYTE> padded = root;
    // The byte lies past the end the SID itself declares. EqualSid would not notice it, so the
    // refusal has to come from comparing lengths.
    padded.push_back(0);
    std::vector<BYTE> nobody = SidOf(u"nobody");
    ASSERT_FALSE(nobody.empty());
    // A plain name is submitted as bare UTF-16 characters, with no header and no terminating null:
    // "root" takes 8 bytes and "dvt-none" takes 16.
    const std::u16string plain = u"root";
    struct Case
    {
        const char* what;
        std::vector<BYTE> submit;
        NTSTATUS status;
        // An account that is not found gives STATUS_LOGON_FAILURE with the message id as
        // sub-status. A malformed record gives STATUS_INVALID_PARAMETER with 0, and its reason is
        // found in the log.
        NTSTATUS subStatus;
        // With 0 the log is not checked. Otherwise the text must occur in the latest message with
        // this id; the prefix "00042" in one case is the number that Record() writes after the
        // version.
        DWORD message;
        const char* text;
        // The account name handed back despite the failure: "root" once a complete record has been
        // read, empty for a malformed one or an unknown plain name.
        const char* account;
    } cases[] = {
        // One byte is a plain name of no characters.
        {"one byte", {7}, STATUS_LOGON_FAILURE, static_cast<NTSTATUS>(MSG_LSA_USER_NOT_FOUND), 0, "", ""},
        {"version 2", Record(2, "root", root), STATUS_INVALID_PARAMETER, 0, MSG_LSA_BAD_VERSION,
         "The version specified (2) is not supported", ""},
        {"cut in the SID", cut, STATUS_INVALID_PARAMETER, 0, MSG_LSA_BAD_RECORD, "00042: Invalid parameters", ""},
        // The SID must be exactly the named account's.
        {"another account's SID", Record(1, "root", nobody), STATUS_LOGON_FAILURE,
         static_cast<NTSTATUS>(MSG_LSA_USER_NOT_FOUND), 0, "", "root"},
        {"SID with a byte more", Record(1, "root", padded), STATUS_LOGON_FAILURE,
         static_cast<NTSTATUS>(MSG_LSA_USER_NOT_FOUND), 0, "", "root"},
        {"unknown plain name",
         std::vector<BYTE>(reinterpret_cast<const BYTE*>(u"dvt-none"), reinterpret_cast<const BYTE*>(u"dvt-none") + 16),
         STATUS_LOGON_FAILURE, static_cast<NTSTATUS>(MSG_LSA_USER_NOT_FOUND), MSG_LSA_LOOKUP_FAILED, "dvt-none", ""},
    };
    for (const Case& c : cases)
    {
        LogonResult r = Logon(c.submit);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.subStatus, c.subStatus) << c.what;
        EXPECT_EQ(r.record, nullptr) << c.what;
        EXPECT_EQ(r.profile, nullptr) << c.what;
        EXPECT_EQ(r.account, c.account) << c.what;
        if (c.message != 0)
        {
            EXPECT_NE(m_log.Text(c.message).find(c.text), std::string::npos) << c.what << ": " << m_log.Text(c.message);
        }
    }
    // A plain name logs on as the record does.
    LogonResult r = Logon(std::vector<BYTE>(reinterpret_cast<const BYTE*>(plain.data()),
                                            reinterpret_cast<const BYTE*>(plain.data()) + plain.size() * 2));
    EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    free(r.profile);
    CountedFree(r.record);
    LogonTerminated(&r.logonId);
    // The refused logons ran on this same fixture, so a block left behind by any of them shows
    // here too.
    EXPECT_EQ(g_heapBlocks, m_blocksBefore);
}

TEST_F(Package, ThePresenceCallAnswersOnlyItsOneByte)
{
    struct Case
    {
        std::vector<BYTE> submit;
        NTSTATUS status;
        NTSTATUS protocol;
    } cases[] = {
        {{1}, STATUS_SUCCESS, STATUS_SUCCESS},
        {{2}, STATUS_UNSUCCESSFUL, STATUS_NOT_IMPLEMENTED},
        {{}, STATUS_INVALID_PARAMETER, 12345},
    };
    for (Case& c : cases)
    {
        PVOID request = nullptr;
        // The outputs start with values that must not survive. The answer and its length are
        // cleared in each case, while the protocol status keeps 12345 for the empty buffer, which
        // is refused before a protocol status is set.
        PVOID answer = &request;
        ULONG answerLength = 9;
        NTSTATUS protocol = 12345;
        EXPECT_EQ(CallPackage(&request, c.submit.data(), c.submit.data(), static_cast<ULONG>(c.submit.size()),
                              &answer, &answerLength, &protocol),
                  c.status);
        EXPECT_EQ(protocol, c.protocol);
        EXPECT_EQ(answer, nullptr);
        EXPECT_EQ(answerLength, 0u);
    }
    PVOID answer = nullptr;
    ULONG answerLength = 0;
    NTSTATUS protocol = 0;
    // This entry point gives the not-implemented answer even for an empty buffer, where
    // CallPackage returns STATUS_INVALID_PARAMETER.
    EXPECT_EQ(CallPackageUntrusted(nullptr, nullptr, nullptr, 0, &answer, &answerLength, &protocol), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(protocol, STATUS_NOT_IMPLEMENTED);
}

TEST_F(Package, TheSecondInitializationIsTheSecondNameAndTheThirdHasNone)
{
    PLSA_STRING name = nullptr;
    // SetUp has already initialized the package with id 1. Id 2 gets a name of its own, again as
    // two heap blocks that the caller frees.
    ASSERT_EQ(InitializePackage(2, &g_table, nullptr, nullptr, &name), STATUS_SUCCESS);
    EXPECT_EQ(std::string(name->Buffer, name->Length), "zelauth10");
    CountedFree(name->Buffer);
    CountedFree(name);
    // Cleared so that the last check proves the refused call wrote no name.
    name = nullptr;
    EXPECT_NE(InitializePackage(3, &g_table, nullptr, nullptr, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, nullptr);
}

// An account record of the test's own.
class FixtureUser : public IUserInfo
{
public:
    // The defaults describe an account that no rule refuses: no flags, no list of workstations, no
    // expiry and all hours open. A case changes just the fields its rule reads.
    DWORD flags = 0;
    VUnicodeString workstations;
    DWORD expires = TIMEQ_FOREVER;
    // One bit for each hour of the week: 7 x 24 = 168 bits, which is 21 bytes.
    std::vector<BYTE> hours = std::vector<BYTE>(21, 0xFF);
    // When false, GetLogonHours() returns null. The rules refuse that with
    // STATUS_INVALID_LOGON_HOURS; a missing map does not mean that all hours are open.
    bool hasHours = true;

    DWORD GetSessionNumber() const override { return 7; }
    VUnicodeString GetUserName() const override { return VUnicodeString(u"someone"); }
    VUnicodeString GetAccountName() const override { return VUnicodeString(u"HOST\\someone"); }
    AUTHZ_CLIENT_CONTEXT_HANDLE GetAuthzContext() const override { return nullptr; }
    PSID GetDomainSid() const override { return nullptr; }
    VUnicodeString GetDomainName() const override { return VUnicodeString(u"HOST"); }
    PSID GetUserSid() const override { return nullptr; }
    PSID GetPrimaryGroupSid() const override { return nullptr; }
    VUnicodeString GetLogonServer() const override { return VUnicodeString(u"HOST"); }
    VUnicodeString GetWorkstations() const override { return workstations; }
    DWORD GetAccountExpires() const override { return expires; }
    const BYTE* GetLogonHours() const override { return hasHours ? hours.data() : nullptr; }
    USHORT GetLogonCount() const override { return 0; }
    USHORT GetBadPasswordCount() const override { return 0; }
    DWORD GetLastLogon() const override { return 0; }
    VUnicodeString GetLogonScript() const override { return VUnicodeString(); }
    VUnicodeString GetFullName() const override { return VUnicodeString(); }
    VUnicodeString GetProfilePath() const override { return VUnicodeString(); }
    VUnicodeString GetHomeDirectoryDrive() const override { return VUnicodeString(); }
    VUnicodeString GetHomeDirectory() const override { return VUnicodeString(); }
    DWORD GetFlags() const override { return flags; }
};

TEST(AccountRestriction, TheFirstMatchingRuleRefuses)
{
    // Tuesday 2026-12-15 13:00:00 UTC: 1797339600 seconds since 1970; hour bit 2 x 24 + 13 = 61.
    const SYSTEMTIME now {2026, 12, 2, 15, 13, 0, 0, 0};
    const DWORD nowSeconds = 1797339600;
    struct Case
    {
        const char* what;
        // A plain function pointer accepts only lambdas without captures. They can still use
        // nowSeconds, because it is a constant known at compile time.
        void (*prepare)(FixtureUser&);
        const char16_t* computer;
        // A non-zero value says that the computer's name could not be read, and AccountRestriction
        // is expected to return that same error.
        DWORD computerError;
        // Zero means that no rule refuses the logon.
        NTSTATUS expected;
    } cases[] = {
        {"open account", [](FixtureUser&) {}, u"B", 0, 0},
        {"disabled beats locked", [](FixtureUser& u) { u.flags = UF_ACCOUNTDISABLE | UF_LOCKOUT; }, u"B", 0,
         STATUS_ACCOUNT_DISABLED},
        {"locked", [](FixtureUser& u) { u.flags = UF_LOCKOUT; }, u"B", 0, STATUS_ACCOUNT_LOCKED_OUT},
        {"no computer name", [](FixtureUser&) {}, u"", ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {"listed in other case", [](FixtureUser& u) { u.workstations = VUnicodeString(u"A,B"); }, u"b", 0, 0},
        {"only a prefix listed", [](FixtureUser& u) { u.workstations = VUnicodeString(u"A,B"); }, u"Bx", 0,
         STATUS_INVALID_WORKSTATION},
        {"expires exactly now", [](FixtureUser& u) { u.expires = nowSeconds; }, u"B", 0, STATUS_ACCOUNT_EXPIRED},
        {"expires a second later", [](FixtureUser& u) { u.expires = nowSeconds + 1; }, u"B", 0, 0},
        {"no hours map", [](FixtureUser& u) { u.hasHours = false; }, u"B", 0, STATUS_INVALID_LOGON_HOURS},
        {"only this hour",
         [](FixtureUser& u) {
             u.hours.assign(21, 0);
             // Bit 61 lies in byte 61 / 8 = 7 at position 61 % 8 = 5, so byte 7 becomes 0x20 and
             // the other hours stay closed. The next case inverts this: byte 7 becomes 0xDF and
             // only this hour is closed.
             u.hours[61 / 8] = 1 << (61 % 8);
         },
         u"B", 0, 0},
        {"every hour but this one",
         [](FixtureUser& u) { u.hours[61 / 8] = static_cast<BYTE>(~(1 << (61 % 8))); }, u"B", 0,
         STATUS_INVALID_LOGON_HOURS},
    };
    for (const Case& c : cases)
    {
        // A new user for each case keeps one case's changes out of the next.
        FixtureUser user;
        c.prepare(user);
        // The cases fix the edges of the rules. An account expiring at 1797339600 is refused at
        // that very second, while one expiring at 1797339601 still passes. Workstations are
        // compared as whole names without regard to case, so "A,B" admits "b" but not "Bx".
        EXPECT_EQ(AccountRestriction(user, now, VUnicodeString(c.computer), c.computerError), c.expected) << c.what;
    }
}

TEST(TokenGroups, GroupsTheAuthorityAddsItselfAreDropped)
{
    PSID domain = nullptr;
    {
        LSA_OBJECT_ATTRIBUTES attributes {};
        LSA_HANDLE policy = nullptr;
        ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy), STATUS_SUCCESS);
        PVOID account = nullptr;
        ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &account), STATUS_SUCCESS);
        // The SID lies inside the buffer that LsaFreeMemory releases next, so a copy is taken
        // first.
        domain = VDuplicateSid(static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(account)->DomainSid);
        LsaFreeMemory(account);
        LsaClose(policy);
    }
    const std::string local = SidText(domain);
    FreeSid(domain);
    PSID primary = nullptr;
    // This SID is passed as the primary group. It is expected to fall under another rule than
    // -1003, although both belong to the machine's own domain.
    ASSERT_TRUE(ConvertStringSidToSidW(Utf8ToUtf16(local + "-513").c_str(), &primary));
    struct Case
    {
        std::string sid;
        // The message that reports the discard; 0 means that the group stays in the token.
        DWORD rule;
    } cases[] = {
        {"S-1-1-0", MSG_LSA_GROUP_DISCARDED},
        {local + "-513", MSG_LSA_GROUP_DISCARDED},
        {"S-1-5-32-545", MSG_LSA_GROUP_DISCARDED},
        {local + "-1003", MSG_LSA_LOCAL_GROUP_DISCARDED},
        {"S-1-5-11", MSG_LSA_NT_GROUP_DISCARDED},
        {"S-1-16-8192", MSG_LSA_LABEL_DISCARDED},
        // Shaped like a local group, but of another domain.
        {"S-1-5-21-1-2-3-1003", 0},
        {"S-1-5-5-0-1000", 0},
        {local, 0},
    };
    for (const Case& c : cases)
    {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(Utf8ToUtf16(c.sid).c_str(), &sid)) << c.sid;
        EXPECT_EQ(GroupDiscardRule(sid, primary), c.rule) << c.sid;
        // ConvertStringSidToSidW allocates its result for the caller, who releases it with
        // LocalFree.
        LocalFree(sid);
    }
    LocalFree(primary);
}

TEST(TokenGroups, TheLogonSidOfTheLogonIdIsTheLastEntry)
{
    const std::vector<BYTE> root = SidOf(u"root");
    UserInfoImpl user;
    ASSERT_EQ(user.SetSid(VUnicodeString(u"root"), root.data(), static_cast<DWORD>(root.size())), 0u);
    ASSERT_EQ(user.Load(), 0u);
    TokenInformationBuilder builder(CountedAllocate, CountedFree);
    // The logon id goes in low part first, so 1000 and 0 come out as S-1-5-5-0-1000. That SID is
    // looked up from the end of the list, because groups of the user may stand before it.
    ASSERT_EQ(builder.Build(user, 1000, 0), 0u);
    LSA_TOKEN_INFORMATION_V2* record = builder.Detach();
    ASSERT_GE(record->Groups->GroupCount, 1u);
    EXPECT_EQ(SidText(record->Groups->Groups[record->Groups->GroupCount - 1].Sid), "S-1-5-5-0-1000");
    // The detached record is the test's to release. A second builder is put around it with the
    // same heap functions, and its Release() gives back the record and its parts.
    TokenInformationBuilder(CountedAllocate, CountedFree, true, record).Release();
    // The comparison is with zero and not with an earlier count, so blocks that previous tests in
    // this process left behind would fail it too.
    EXPECT_EQ(g_heapBlocks, 0);
}

// --- Settings and log --------------------------------------------------------------------------------------

std::string ReadAll(const std::filesystem::path& path)
{
    // A file that cannot be opened yields an empty string, so a missing log fails the searches for
    // its text instead of stopping the test here.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(PackageLog, WithoutSettingsNothingIsLogged)
{
    // This expects a registry without log settings. The tests below write some and do not remove
    // them, so the order of the tests matters. The debug level is 1 when nothing is set.
    ApplyPackageSettings();
    EXPECT_EQ(PackageRouter().GetDestinationCount(), 0);
    EXPECT_EQ(PackageDebugLevel(), 1u);
}

TEST(PackageLog, TheDailyFileTakesTheTopicsAsLsaAndTheDebugTopicOnlyWhenAsked)
{
    const std::filesystem::path folder = std::filesystem::path(TestSystemRoot()) / "lsa-logs" / "below";
    SetSetting(u"Log Topic LSA", 1);
    SetSetting(u"Use W3C Logging", 0u);
    SetSetting(u"Log Folder", folder.string());
    SetSetting(u"Log Topic Debug Level", 3);
    ApplyPackageSettings();
    ASSERT_EQ(PackageRouter().GetDestinationCount(), 1);
    EXPECT_EQ(PackageDebugLevel(), 3u);
    PackageMessage(MSG_LSA_USER_FOUND).Session(12).Text(u"HOST\\someone").Text(u"HOST").Log(kTopicInfo);
    // A debug level of 3 does not by itself send the debug topic to the file. No setting here asks
    // for that topic, so "quiet" must be missing from the log below.
    PackageMessage(MSG_LSA_USER_READ).Session(12).Text(u"HOST\\quiet").Log(kTopicDbg);
    // The destinations go before the file is read, so that nothing writes to it any more.
    RemoveLogDestinations();

    SYSTEMTIME today;
    GetLocalTime(&today);
    char name[32];
    // The file is named after the local date: 15 December 2026 gives 20261215.log.
    snprintf(name, sizeof name, "%04u%02u%02u.log", today.wYear, today.wMonth, today.wDay);
    const std::string text = ReadAll(folder / name);
    EXPECT_NE(text.find("lsa "), std::string::npos) << text;
    EXPECT_NE(text.find("00012: User HOST\\someone found in domain HOST"), std::string::npos) << text;
    EXPECT_EQ(text.find("quiet"), std::string::npos) << text;
}

TEST(PackageLog, EventsGoToTheSystemLogAsTheirOwnSource)
{
    std::vector<std::string> idents;
    // The writer keeps a reference to idents, so it is reset before the test returns.
    Platform::SetEventLogWriterForTesting(
        [&](const std::string& ident, int, const std::string&) { idents.push_back(ident); });
    SetSetting(u"Event Log Topic LSA", 1);
    ApplyPackageSettings();
    PackageMessage(MSG_LSA_SETTINGS_CHANGED).Log(kTopicInfo);
    // The debug message must not reach the event log, which is why a single ident is expected from
    // two messages.
    PackageMessage(MSG_LSA_USER_READ).Session(1).Text(u"x").Log(kTopicDbg);
    RemoveLogDestinations();
    Platform::SetEventLogWriterForTesting(nullptr);
    ASSERT_EQ(idents.size(), 1u);
    EXPECT_EQ(idents[0], "zelpka10");
}

TEST(PackageLog, ABurstOfChangesIsReloadedOnceASecondAfterTheLast)
{
    using Clock = std::chrono::steady_clock;
    std::mutex lock;
    std::vector<Clock::time_point> reloads;
    Platform::SetEventLogWriterForTesting([&](const std::string&, int, const std::string& text) {
        // A reload is recognized by the event it logs, so the other messages are passed over.
        if (text.find("settings have changed") != std::string::npos)
        {
            // A reload may be reported from another thread while the test sleeps, so the list is
            // locked here and where it is read at the end.
            std::lock_guard<std::mutex> hold(lock);
            reloads.push_back(Clock::now());
        }
    });
    SetSetting(u"Event Log Topic LSA", 1);
    // Applied before the watcher starts, so the event log destination is already in place when a
    // reload reports itself.
    ApplyPackageSettings();
    // The watch stands once the watcher is started.
    StartSettingsWatcher();
    for (DWORD level = 1; level <= 3; ++level)
    {
        SetSetting(u"Log Topic Debug Level", level);
        // The pauses are shorter than the quiet second that a reload waits for, so each change
        // puts it off again.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The loop sleeps once more after the final change, so that pause is taken off. With changes
    // at 0, 250 and 500 ms the loop ends at 750, this gives 500, and the reload is due at about
    // 1500.
    const Clock::time_point last = Clock::now() - std::chrono::milliseconds(250);
    EXPECT_TRUE(WaitUntil([&] { return PackageDebugLevel() == 3; }, 5000));
    // Leaves time for a further reload to arrive, without which the count of one below would prove
    // little.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The watcher stops before the writer is removed, since a reload would still call it and it
    // refers to this test's locals.
    StopSettingsWatcher();
    RemoveLogDestinations();
    Platform::SetEventLogWriterForTesting(nullptr);
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(reloads.size(), 1u);
    // The 900 ms allow some slack in the timers. A reload timed from the first change would come
    // at about 1000, only 500 ms after the last one, and fail.
    EXPECT_GE(reloads[0] - last, std::chrono::milliseconds(900));
}
}
