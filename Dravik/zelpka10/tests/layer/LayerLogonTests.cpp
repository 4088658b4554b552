// The logon-process interface with the real package beside the program: the package's rules, the token made
// from its answer and PAM's account checks, for throwaway accounts behind a private PAM service.

#include "TestAccount.h"
#include "TestSystemRoot.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// Returns the account's binary SID, cut to its real length rather than the full buffer. A name
// that does not resolve gives an empty vector, so a record built from it would state a SID length
// of 0.
std::vector<BYTE> SidOf(const std::string& name)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    // Both lengths go in as capacities; the domain's counts characters, not bytes, so it matches
    // the 64 elements of the array below.
    DWORD sidLength = sizeof sid, domainLength = 64;
    WCHAR domain[64];
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, Utf8ToUtf16(name).c_str(), sid, &sidLength, domain, &domainLength, &use))
        return {};
    return std::vector<BYTE>(sid, sid + GetLengthSid(sid));
}

// Lays out the submit buffer: ten fixed bytes, the name's length, the name, the SID's length, the
// SID. A 5-byte name with a 28-byte SID gives 10 + 4 + 5 + 4 + 28 = 51 bytes.
std::vector<BYTE> Record(const std::string& name, const std::vector<BYTE>& sid)
{
    std::vector<BYTE> out {0, 0, 0, 0, 0, 1, 0, 0, 0, 42};
    auto put32 = [&out](size_t value) {
        // Most significant byte first, whatever the host's order: 300 becomes 0, 0, 1, 44.
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<BYTE>(value >> shift));
    };
    put32(name.size());
    out.insert(out.end(), name.begin(), name.end());
    put32(sid.size());
    out.insert(out.end(), sid.begin(), sid.end());
    return out;
}

std::vector<std::string> GroupSids(HANDLE token)
{
    DWORD length = 0;
    // The first call has no buffer and is expected to fail; it only reports the size that the
    // second call needs.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &length);
    std::vector<BYTE> buffer(length);
    std::vector<std::string> sids;
    if (!GetTokenInformation(token, TokenGroups, buffer.data(), length, &length))
        return sids;
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i)
    {
        // The conversion allocates the string, so each one is released with LocalFree once its
        // UTF-8 copy is stored.
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(groups->Groups[i].Sid, &text);
        sids.push_back(Utf16ToUtf8(text));
        LocalFree(text);
    }
    return sids;
}

// A date counted from today in UTC, negative for the past: -1 is yesterday. The ten characters and
// the terminator fit the 16-byte buffer.
std::string Day(int daysFromToday)
{
    const time_t when = time(nullptr) + daysFromToday * 86400;
    char text[16];
    strftime(text, sizeof text, "%Y-%m-%d", gmtime(&when));
    return text;
}

struct Result
{
    // Both statuses start at a value that is not success, so a call that leaves them unwritten
    // cannot pass for a logon. After a success the test owns the token and the profile and
    // releases both.
    NTSTATUS status = -1;
    NTSTATUS subStatus = -1;
    HANDLE token = nullptr;
    PVOID profile = nullptr;
    LUID logonId {};
};

// How many times the layer told the package beside the program of this logon's end.
int LogonEnds(const LUID& logonId)
{
    char program[4096] = {};
    // readlink writes no terminator; the length it returns bounds the string, and a failure leaves
    // the path empty.
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    std::string path(program, length > 0 ? static_cast<size_t>(length) : 0);
    // Swaps the program's file name for the library's: /a/b/tests becomes /a/b/zelpka10.so.
    path = path.substr(0, path.find_last_of('/') + 1) + "zelpka10.so";
    // RTLD_NOLOAD finds the library only if it is already in the process, so the count comes from
    // the very instance the layer called and its list of ended logons. The handle still takes a
    // reference, which dlclose gives back.
    void* recorder = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto* count = recorder != nullptr ? reinterpret_cast<int (*)(const LUID*)>(dlsym(recorder, "RecordedLogonEnds"))
                                      : nullptr;
    // -1 separates a recorder that was not found from a logon that has not ended, which counts 0.
    const int ends = count != nullptr ? count(&logonId) : -1;
    if (recorder != nullptr)
        dlclose(recorder);
    return ends;
}

class PackageLogon : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestAccount::Available())
            GTEST_SKIP() << "making accounts and logging them on needs root";
        ASSERT_EQ(LsaRegisterLogonProcess(nullptr, &m_lsa, nullptr), STATUS_SUCCESS);
        char name[] = "zelpka10";
        // Length 8 leaves out the terminator, maximum length 9 includes it.
        LSA_STRING package {8, 9, name};
        ASSERT_EQ(LsaLookupAuthenticationPackage(m_lsa, &package, &m_package), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp, when no handle was ever opened.
        if (m_lsa != nullptr)
            LsaDeregisterLogonProcess(m_lsa);
    }

    Result Logon(std::vector<BYTE> submit)
    {
        // A binary SID: revision 1, one sub-authority, authority 5, then the RID in little-endian
        // order. It reads S-1-5-14, the group the first test looks for in the token.
        const std::vector<BYTE> remote = {1, 1, 0, 0, 0, 0, 0, 5, SECURITY_REMOTE_LOGON_RID, 0, 0, 0};
        SID_AND_ATTRIBUTES group {const_cast<BYTE*>(remote.data()), 7};
        TOKEN_GROUPS localGroups {1, {group}};
        TOKEN_SOURCE source {};
        // Seven characters and the terminator fill the eight bytes exactly, which lets a test read
        // the name back as a C string.
        std::memcpy(source.SourceName, "DravikS", 8);
        AllocateLocallyUniqueId(&source.SourceIdentifier);
        Result r;
        ULONG profileLength = 0;
        r.status = LsaLogonUser(m_lsa, nullptr, Interactive, m_package, submit.data(),
                                static_cast<ULONG>(submit.size()), &localGroups, &source, &r.profile, &profileLength,
                                &r.logonId, &r.token, nullptr, &r.subStatus);
        return r;
    }

    Result Logon(const TestAccount& account) { return Logon(Record(account.Name(), SidOf(account.Name()))); }

    // PAM refuses the account by hours: pam_time with a rule of the test's own.
    void RefuseByHours(const TestAccount& account)
    {
        const std::string timeConf = TestSystemRoot() + "/time.conf";
        // The rule denies every day and hour, but only to this account; others pass pam_time. Each
        // temporary stream closes at the end of its statement, so both files are complete before
        // the next logon.
        std::ofstream(timeConf) << "*;*;" << account.Name() << ";!Al0000-2400\n";
        std::ofstream(m_pam.Folder() + "/dravik") << "auth required pam_unix.so\n"
                                                  << "account required pam_time.so conffile=" << timeConf << "\n"
                                                  << "account required pam_unix.so\n"
                                                  << "session required pam_unix.so\n";
    }

    // Built before SetUp and destroyed after TearDown, so it outlives the logon-process handle.
    TestPamService m_pam;
    HANDLE m_lsa = nullptr;
    ULONG m_package = 0;
};

TEST_F(PackageLogon, TheTokenIsTheAccountsWithTheLocalGroupsAndTheLogonSid)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    BYTE presence = 1;
    NTSTATUS protocol = -1;
    // Two results are checked: the call's own status and the package's protocol status, which
    // starts at -1 to show that it was written.
    EXPECT_EQ(LsaCallAuthenticationPackage(m_lsa, m_package, &presence, 1, nullptr, nullptr, &protocol),
              STATUS_SUCCESS);
    EXPECT_EQ(protocol, STATUS_SUCCESS);

    Result r = Logon(account);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    BYTE buffer[256];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(r.token, TokenUser, buffer, sizeof buffer, &length));
    // The SID pointer leads into the same buffer, which must stay alive for the comparison.
    EXPECT_TRUE(EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, SidOf(account.Name()).data()));
    TOKEN_SOURCE source {};
    ASSERT_TRUE(GetTokenInformation(r.token, TokenSource, &source, sizeof source, &length));
    EXPECT_EQ(std::string(source.SourceName), "DravikS");
    TOKEN_STATISTICS statistics {};
    ASSERT_TRUE(GetTokenInformation(r.token, TokenStatistics, &statistics, sizeof statistics, &length));
    EXPECT_EQ(statistics.AuthenticationId.LowPart, r.logonId.LowPart);
    const std::vector<std::string> groups = GroupSids(r.token);
    // The logon SID carries the logon id, high part first: high 0 and low 1234 give
    // S-1-5-5-0-1234.
    const std::string logonSid =
        "S-1-5-5-" + std::to_string(r.logonId.HighPart) + "-" + std::to_string(r.logonId.LowPart);
    for (const std::string& wanted : {logonSid, std::string("S-1-5-14"), std::string("S-1-5-32-545")})
        EXPECT_NE(std::find(groups.begin(), groups.end(), wanted), groups.end()) << wanted;
    const auto* profile = static_cast<MSV1_0_INTERACTIVE_PROFILE*>(r.profile);
    // Length counts bytes while the string constructor takes UTF-16 units, hence the halving: 20
    // bytes are 10 units.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(profile->HomeDirectory.Buffer, profile->HomeDirectory.Length / 2)),
              account.Home());
    LsaFreeReturnBuffer(r.profile);
    CloseHandle(r.token);
}

TEST_F(PackageLogon, AccountRulesAndPamDecideWithoutAPassword)
{
    TestAccount outOfHours;
    ASSERT_TRUE(outOfHours.Made());
    RefuseByHours(outOfHours);
    struct Case
    {
        // Names the case in failure messages, since all cases share one loop.
        const char* what;
        bool (*prepare)(TestAccount& account);
        // Two expiry dates in the past differ here: the day after the epoch must report a disabled
        // account, yesterday an expired one.
        NTSTATUS subStatus; // 0: logs on
    } cases[] = {
        {"no password ever", [](TestAccount& a) { return a.RemovePassword(); }, 0},
        {"password must change", [](TestAccount& a) { return a.ForcePasswordChange(); }, 0},
        {"locked", [](TestAccount& a) { return a.Lock(); }, STATUS_ACCOUNT_DISABLED},
        {"expiry day 1", [](TestAccount& a) { return a.ExpireOn("1970-01-02"); }, STATUS_ACCOUNT_DISABLED},
        {"expired yesterday", [](TestAccount& a) { return a.ExpireOn(Day(-1)); }, STATUS_ACCOUNT_EXPIRED},
        {"expires tomorrow", [](TestAccount& a) { return a.ExpireOn(Day(1)); }, 0},
    };
    for (const Case& c : cases)
    {
        // A new account for each case keeps one case's lock or expiry out of the next.
        TestAccount account;
        // prepare runs only on an account that was made; a failed preparation ends the test
        // instead of checking the wrong state.
        ASSERT_TRUE(account.Made() && c.prepare(account)) << c.what;
        Result r = Logon(account);
        if (c.subStatus == 0)
        {
            EXPECT_EQ(r.status, STATUS_SUCCESS) << c.what << std::hex << " " << r.subStatus;
            LsaFreeReturnBuffer(r.profile);
            CloseHandle(r.token);
        }
        else
        {
            EXPECT_EQ(r.status, STATUS_LOGON_FAILURE) << c.what;
            EXPECT_EQ(r.subStatus, c.subStatus) << c.what;
            EXPECT_EQ(r.token, nullptr) << c.what;
        }
    }
    // The cases above logged on under the same PAM files, so this refusal comes from the rule
    // naming this account.
    Result r = Logon(outOfHours);
    EXPECT_EQ(r.status, STATUS_LOGON_FAILURE);
    EXPECT_EQ(r.subStatus, STATUS_ACCOUNT_RESTRICTION);
}

TEST_F(PackageLogon, ARecordMustNameTheAccountOfItsSid)
{
    TestAccount account, stranger;
    ASSERT_TRUE(account.Made() && stranger.Made());
    // Both halves are valid by themselves; only the pairing of one account's name with the other's
    // SID is wrong.
    Result r = Logon(Record(account.Name(), SidOf(stranger.Name())));
    EXPECT_EQ(r.status, STATUS_LOGON_FAILURE);
    EXPECT_EQ(r.subStatus, static_cast<NTSTATUS>(0xE1250004));
    std::vector<BYTE> cut = Record(account.Name(), SidOf(account.Name()));
    // The stated SID length now exceeds what follows by three bytes. Such a buffer must fail as
    // malformed in the status itself, not as a logon failure with a sub-status.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(Logon(cut).status, STATUS_INVALID_PARAMETER);
    // The plain UTF-16 name logs on too.
    const std::u16string name = Utf8ToUtf16(account.Name());
    // The bytes are the bare UTF-16 units without header or terminator, so 8 units make 16 bytes.
    r = Logon(std::vector<BYTE>(reinterpret_cast<const BYTE*>(name.data()),
                                reinterpret_cast<const BYTE*>(name.data()) + name.size() * 2));
    ASSERT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    LsaFreeReturnBuffer(r.profile);
    CloseHandle(r.token);
}

TEST_F(PackageLogon, ThePackageHearsOfTheLogonsEndWhenItsLastTokenCloses)
{
    TestAccount account, outOfHours;
    ASSERT_TRUE(account.Made() && outOfHours.Made());
    RefuseByHours(outOfHours);
    Result r = Logon(account);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    LsaFreeReturnBuffer(r.profile);
    HANDLE duplicate = nullptr;
    // The duplicate is a second token of the same logon, so closing the original must not end it.
    ASSERT_TRUE(DuplicateTokenEx(r.token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &duplicate));
    CloseHandle(r.token);
    // Expecting exactly 0 also proves that the recorder was found, as a missing one gives -1.
    EXPECT_EQ(LogonEnds(r.logonId), 0);
    CloseHandle(duplicate);
    EXPECT_EQ(LogonEnds(r.logonId), 1);

    // A logon that PAM refuses after the package accepted it ends for the package at once.
    Result refused = Logon(outOfHours);
    ASSERT_EQ(refused.status, STATUS_LOGON_FAILURE);
    EXPECT_EQ(refused.subStatus, STATUS_ACCOUNT_RESTRICTION);
    // No token was handed out here, so nothing is closed first; the count is looked up by the
    // logon id that the failed call returned.
    EXPECT_EQ(LogonEnds(refused.logonId), 1);
}
}
