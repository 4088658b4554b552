// The joined directory domain against real controllers: finding them through their DNS, reading accounts over
// LDAPS as a domain logon, and what a missing, silent or lying controller gives.

#include "Accounts.h"
#include "Directory.h"
#include "DomainController.h"
#include "DomainMembership.h"
#include "TestSystemRoot.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include "WaitUntil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Widens character by character without decoding, which is right for ASCII; the names and
// passwords passed here must stay within it.
std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// A null pointer gives the empty string, so optional fields of a record can be passed unchecked.
// Each unit is cut to one char, which keeps ASCII alone intact.
std::string Narrow(const WCHAR* text)
{
    std::string narrow;
    for (; text != nullptr && *text != 0; ++text)
        narrow += static_cast<char>(*text);
    return narrow;
}

// Gives each test a joined test domain with dc1 running. The second controller is created but not
// started, so a test that needs it calls Start itself, and until then searches can find dc1 alone.
class Directory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!DomainController::Available())
            GTEST_SKIP() << "needs root and the domain controller's programs";
        // An empty result from Provisioned means failure, and error then holds the reason that the
        // assertion prints.
        std::string error;
        ASSERT_FALSE(DomainController::Provisioned(error).empty()) << error;
        ASSERT_TRUE(JoinTestDomain());
        m_dc1 = std::make_unique<DomainController>(fs::path(TestSystemRoot()) / "dc1", "dc1");
        m_dc2 = std::make_unique<DomainController>(fs::path(TestSystemRoot()) / "dc2", "dc2");
        ASSERT_TRUE(m_dc1->Start(error)) << error;
    }

    // The controller DsGetDcNameW names for the domain, or the error.
    static std::string Locate(const char16_t* domain, ULONG flags, DWORD& error)
    {
        PDOMAIN_CONTROLLER_INFOW info = nullptr;
        error = DsGetDcNameW(nullptr, domain, nullptr, nullptr, flags, &info);
        if (error != ERROR_SUCCESS)
        {
            EXPECT_EQ(info, nullptr);
            return {};
        }
        const std::string name = Narrow(info->DomainControllerName) + " " + Narrow(info->DomainControllerAddress);
        NetApiBufferFree(info);
        return name;
    }

    // A logon of a domain account as a token handle, or null with the error.
    static HANDLE DomainLogon(const std::string& user, const std::string& password, DWORD& error)
    {
        // The caller owns the token and closes it. The last error is read just when the logon
        // fails; on success error becomes ERROR_SUCCESS.
        HANDLE token = nullptr;
        error = LogonUserW(Wide(user).c_str(), u"DRAVIKTEST", Wide(password).c_str(),
                           LOGON32_LOGON_NETWORK_CLEARTEXT, LOGON32_PROVIDER_DEFAULT, &token)
                    ? ERROR_SUCCESS
                    : GetLastError();
        return token;
    }

    // NetUserGetInfo on dc1 at level 3, while impersonating token (none: as the process).
    static NET_API_STATUS Read(HANDLE token, const std::u16string& user, USER_INFO_3*& record,
                               const char16_t* server = u"\\\\dc1.draviktest.lan")
    {
        // Impersonation changes the identity of this thread, so it is ended right after the query;
        // otherwise the rest of the test would go on as the domain user.
        if (token != nullptr)
        {
            EXPECT_TRUE(ImpersonateLoggedOnUser(token));
        }
        LPBYTE buffer = nullptr;
        const NET_API_STATUS status = NetUserGetInfo(server, user.c_str(), 3, &buffer);
        if (token != nullptr)
            RevertToSelf();
        // Set on failure too, so a test can check that no record was handed out. After success the
        // caller frees it with NetApiBufferFree.
        record = reinterpret_cast<USER_INFO_3*>(buffer);
        return status;
    }

    std::unique_ptr<DomainController> m_dc1;
    std::unique_ptr<DomainController> m_dc2;
};

TEST_F(Directory, TheControllerIsFoundByEitherNameOfTheDomainAndAgainOnlyWhenRediscoveryIsAsked)
{
    DWORD error;
    EXPECT_EQ(Locate(u"DRAVIKTEST", DS_IS_FLAT_NAME, error), "\\\\dc1.draviktest.lan \\\\127.0.0.2");
    EXPECT_EQ(Locate(u"draviktest.lan", DS_IS_DNS_NAME, error), "\\\\dc1.draviktest.lan \\\\127.0.0.2");
    // The returned name is of no interest here; the call is made for the error it leaves.
    Locate(u"OTHERDOMAIN", DS_IS_FLAT_NAME, error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));

    // dc1 goes away: the controller found stays the answer until a new search is asked for, which finds dc2.
    std::string startError;
    ASSERT_TRUE(m_dc2->Start(startError)) << startError;
    // The second controller was started before this, so the next answer shows that the earlier
    // result is kept even though a live controller could be found.
    m_dc1->Stop();
    EXPECT_EQ(Locate(u"DRAVIKTEST", DS_IS_FLAT_NAME, error), "\\\\dc1.draviktest.lan \\\\127.0.0.2");
    EXPECT_EQ(Locate(u"DRAVIKTEST", DS_IS_FLAT_NAME | DS_FORCE_REDISCOVERY, error),
              "\\\\dc2.draviktest.lan \\\\127.0.0.3");
    LPBYTE name = nullptr;
    // NetGetDCName takes no flags here and names dc2, so the forced search above has replaced the
    // remembered controller for this call as well.
    ASSERT_EQ(NetGetDCName(nullptr, u"DRAVIKTEST", &name), static_cast<DWORD>(NERR_Success));
    EXPECT_EQ(Narrow(reinterpret_cast<WCHAR*>(name)), "\\\\dc2.draviktest.lan");
    NetApiBufferFree(name);

    // None answers.
    m_dc2->Stop();
    // Rediscovery is forced because a remembered controller would otherwise be returned although
    // it has stopped.
    Locate(u"DRAVIKTEST", DS_IS_FLAT_NAME | DS_FORCE_REDISCOVERY, error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
}

TEST_F(Directory, AnAccountIsReadAsTheDomainLogonThatImpersonatesAndRefusedToTheAnonymousService)
{
    // A controller's name is known once a search found it, as the logon package searches before it reads: the
    // test domain's names are not in the machine's own resolver.
    DWORD found;
    ASSERT_EQ(Locate(u"DRAVIKTEST", DS_IS_FLAT_NAME, found), "\\\\dc1.draviktest.lan \\\\127.0.0.2");
    USER_INFO_3* record = nullptr;
    // Without a token the query goes out as the process itself, which the directory refuses; the
    // record must stay null.
    EXPECT_EQ(Read(nullptr, u"alice", record), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(record, nullptr);

    DWORD error;
    HANDLE reader = DomainLogon("reader", DomainController::kPassword, error);
    ASSERT_NE(reader, nullptr) << error;
    ASSERT_EQ(Read(reader, u"alice", record), static_cast<DWORD>(NERR_Success));
    EXPECT_EQ(Narrow(record->usri3_name), "alice");
    EXPECT_EQ(Narrow(record->usri3_full_name), "Alice Test");
    // Masking with three flags checks two things at once: the account is a normal one, and it is
    // neither disabled nor locked out. Other flags may be set.
    EXPECT_EQ(record->usri3_flags & (UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE | UF_LOCKOUT),
              static_cast<DWORD>(UF_NORMAL_ACCOUNT));
    // An account without an expiry date reads as TIMEQ_FOREVER.
    EXPECT_EQ(record->usri3_acct_expires, TIMEQ_FOREVER);
    EXPECT_EQ(record->usri3_primary_group_id, 513u);
    EXPECT_EQ(record->usri3_user_id, DomainController::Rid("alice"));
    ASSERT_NE(record->usri3_logon_hours, nullptr);
    // One bit for each hour of the week: 7 x 24 = 168 bits in 21 bytes. All bits set means that
    // logon is allowed at all times.
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(record->usri3_logon_hours[i], 0xFF);
    // An empty list of workstations means that the account is not limited to certain machines.
    EXPECT_EQ(Narrow(record->usri3_workstations), "");
    NetApiBufferFree(record);

    // Names are values in the search, never part of its filter.
    for (const std::u16string& name : {std::u16string(u"*"), std::u16string(u"al*"), std::u16string(u"alice)(cn=*"),
                                       std::u16string(u"\\2a"), std::u16string(u"nobody")})
        EXPECT_EQ(Read(reader, name, record), static_cast<DWORD>(NERR_UserNotFound)) << Narrow(name.c_str());
    CloseHandle(reader);
}

TEST_F(Directory, TheAccountsRestrictionsAreReadAsTheControllerHoldsThem)
{
    // carol: disabled, expired and limited to two workstations; dave: Monday 09:00 to 10:00 UTC only.
    ASSERT_EQ(m_dc1->Modify("dn: " + DomainController::UserDn("carol") +
                            "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n-\n"
                            "replace: accountExpires\naccountExpires: 130000000000000000\n-\n"
                            "replace: userWorkstations\nuserWorkstations: WS1,OTHER\n"),
              "");
    std::string hours(21, '\0');
    // Hours count from Sunday midnight, so Monday 09:00 is 24 + 9 = 33. That is bit 1 of byte 4,
    // and the byte becomes 0x02 while the other 20 stay zero.
    hours[(1 * 24 + 9) / 8] = static_cast<char>(1 << ((1 * 24 + 9) % 8));
    // The hours are binary and have to travel as base64 in the change text. Their 21 bytes divide
    // evenly by three, giving 28 characters, so the loop needs no padding and never reads past the
    // end.
    std::string encoded;
    {
        static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < hours.size(); i += 3)
        {
            // Three bytes are packed into 24 bits, first byte highest, and then cut into four
            // groups of six. The casts keep a byte above 127 from being sign-extended.
            const unsigned n = (static_cast<unsigned char>(hours[i]) << 16) |
                               (static_cast<unsigned char>(hours[i + 1]) << 8) | static_cast<unsigned char>(hours[i + 2]);
            for (int shift = 18; shift >= 0; shift -= 6)
                encoded += table[(n >> shift) & 63];
        }
    }
    // The double colon after logonHours marks the value as base64; with a single one the encoded
    // text itself would be taken as the value.
    ASSERT_EQ(m_dc1->Modify("dn: " + DomainController::UserDn("dave") +
                            "\nchangetype: modify\nreplace: logonHours\nlogonHours:: " + encoded + "\n"),
              "");

    DWORD error;
    HANDLE reader = DomainLogon("reader", DomainController::kPassword, error);
    ASSERT_NE(reader, nullptr) << error;
    USER_INFO_3* record = nullptr;
    ASSERT_EQ(Read(reader, u"carol", record), static_cast<DWORD>(NERR_Success));
    // The value 514 written above is UF_NORMAL_ACCOUNT (512) plus UF_ACCOUNTDISABLE (2).
    EXPECT_TRUE(record->usri3_flags & UF_ACCOUNTDISABLE);
    // 130000000000000000 x 100 ns after 1601 is 1355526400 s after 1970.
    EXPECT_EQ(record->usri3_acct_expires, 1355526400u);
    EXPECT_EQ(Narrow(record->usri3_workstations), "WS1,OTHER");
    NetApiBufferFree(record);
    ASSERT_EQ(Read(reader, u"dave", record), static_cast<DWORD>(NERR_Success));
    // The length is given explicitly because the hours contain zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->usri3_logon_hours), 21), hours);
    NetApiBufferFree(record);
    CloseHandle(reader);

    // The controller's own refusals of a logon.
    const struct
    {
        // A wrong password and an unknown user share one error, so the answer does not tell
        // whether an account exists. The case of carol relies on the change made to her account at
        // the start of this test.
        const char* user;
        const char* password;
        DWORD error;
    } refusals[] = {{"alice", "wrong", ERROR_LOGON_FAILURE},
                    {"carol", DomainController::kPassword, ERROR_ACCOUNT_DISABLED},
                    {"nobody", DomainController::kPassword, ERROR_LOGON_FAILURE}};
    for (const auto& refusal : refusals)
    {
        EXPECT_EQ(DomainLogon(refusal.user, refusal.password, error), nullptr) << refusal.user;
        EXPECT_EQ(error, refusal.error) << refusal.user;
    }
}

TEST_F(Directory, TheDomainsUsersAndGroupsAreListedAsTheCallerWithTheirRids)
{
    DWORD found;
    // The search comes first because it makes the controller's name known; the queries below
    // address it by that name.
    ASSERT_EQ(Locate(u"DRAVIKTEST", DS_IS_FLAT_NAME, found), "\\\\dc1.draviktest.lan \\\\127.0.0.2");
    const char16_t* server = u"\\\\dc1.draviktest.lan";
    DWORD count = 0;
    PVOID buffer = nullptr;
    // Not impersonating yet, so the listing is refused just as the single account was in the test
    // before.
    EXPECT_EQ(NetQueryDisplayInformation(server, 1, 0, 100, MAX_PREFERRED_LENGTH, &count, &buffer),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A null server means this machine and not the domain; that listing is not offered, whoever
    // asks.
    EXPECT_EQ(NetQueryDisplayInformation(nullptr, 1, 0, 100, MAX_PREFERRED_LENGTH, &count, &buffer),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));

    DWORD error;
    HANDLE reader = DomainLogon("reader", DomainController::kPassword, error);
    ASSERT_NE(reader, nullptr) << error;
    // From here to RevertToSelf the thread acts as the domain user, so the listings of users and
    // groups below run with that identity.
    ASSERT_TRUE(ImpersonateLoggedOnUser(reader));
    // Level 2 is refused even to a caller who may list; the tests below use level 1 for users and
    // level 3 for groups.
    EXPECT_EQ(NetQueryDisplayInformation(server, 2, 0, 100, MAX_PREFERRED_LENGTH, &count, &buffer),
              static_cast<DWORD>(ERROR_INVALID_LEVEL));
    // Users, sorted without regard to case; the controller's computer account is not one.
    std::vector<std::string> users;
    ASSERT_EQ(NetQueryDisplayInformation(server, 1, 0, 100, MAX_PREFERRED_LENGTH, &count, &buffer),
              static_cast<DWORD>(NERR_Success));
    for (DWORD i = 0; i < count; ++i)
    {
        // The result is one array of count entries. Names are copied out of it because the whole
        // buffer is freed after the loop.
        const NET_DISPLAY_USER& user = static_cast<NET_DISPLAY_USER*>(buffer)[i];
        users.push_back(Narrow(user.usri1_name));
        // The next index is the one to pass to go on after this entry: entry 0 carries 1. The
        // listing from index 2 below relies on the same numbering.
        EXPECT_EQ(user.usri1_next_index, i + 1);
        if (users.back() == "alice")
        {
            EXPECT_EQ(user.usri1_user_id, DomainController::Rid("alice"));
            EXPECT_EQ(Narrow(user.usri1_full_name), "Alice Test");
            EXPECT_EQ(user.usri1_flags & (UF_NORMAL_ACCOUNT | UF_ACCOUNTDISABLE), static_cast<DWORD>(UF_NORMAL_ACCOUNT));
        }
    }
    NetApiBufferFree(buffer);
    // The comparison takes its strings by value so that it can lower their case without touching
    // the list.
    EXPECT_TRUE(std::is_sorted(users.begin(), users.end(), [](std::string a, std::string b) {
        for (std::string* text : {&a, &b})
            for (char& c : *text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return a < b;
    }));
    for (const char* user : {"alice", "carol", "reader", "Administrator"})
        EXPECT_NE(std::find(users.begin(), users.end(), user), users.end()) << user;
    EXPECT_EQ(std::find(users.begin(), users.end(), "DC1$"), users.end());
    // Every one of the domain's users, more than the controller gives one search, each once.
    EXPECT_EQ(std::adjacent_find(users.begin(), users.end()), users.end());
    // Missing names are gathered so that a failure prints them all at once. The listing asked for
    // 100 entries, yet one call has to return all 1100 bulk accounts.
    std::vector<std::string> missing;
    for (int i = 0; i < 1100; ++i)
    {
        // Four digits give the names bulk0000 to bulk1099, eight characters and a terminator,
        // which fit the 16 places.
        char bulk[16];
        std::snprintf(bulk, sizeof bulk, "bulk%04d", i);
        if (std::find(users.begin(), users.end(), bulk) == users.end())
            missing.push_back(bulk);
    }
    EXPECT_EQ(missing, std::vector<std::string> {});
    // From an index on: the rest of the same list.
    ASSERT_EQ(NetQueryDisplayInformation(server, 1, 2, 100, MAX_PREFERRED_LENGTH, &count, &buffer),
              static_cast<DWORD>(NERR_Success));
    // Starting at index 2 leaves out exactly two entries. This is an assertion because the next
    // line reads the first entry and users[2].
    ASSERT_EQ(count + 2, users.size());
    EXPECT_EQ(Narrow(static_cast<NET_DISPLAY_USER*>(buffer)[0].usri1_name), users[2]);
    NetApiBufferFree(buffer);
    // Groups of the domain; the built-in ones the controller also holds (S-1-5-32-...) are not.
    std::vector<std::string> groups;
    ASSERT_EQ(NetQueryDisplayInformation(server, 3, 0, 100, MAX_PREFERRED_LENGTH, &count, &buffer),
              static_cast<DWORD>(NERR_Success));
    for (DWORD i = 0; i < count; ++i)
    {
        const NET_DISPLAY_GROUP& group = static_cast<NET_DISPLAY_GROUP*>(buffer)[i];
        groups.push_back(Narrow(group.grpi3_name));
        // The id is compared when the group turns up; that it turns up at all is checked after the
        // loop, so a missing group cannot pass unnoticed.
        if (groups.back() == "Dravik Testers")
        {
            EXPECT_EQ(group.grpi3_group_id, DomainController::Rid("Dravik Testers"));
        }
        else if (groups.back() == "Domain Users")
        {
            EXPECT_EQ(group.grpi3_group_id, 513u);
        }
    }
    NetApiBufferFree(buffer);
    // Ends the impersonation before the token is closed; the policy calls further down run as the
    // process again.
    RevertToSelf();
    CloseHandle(reader);
    for (const char* group : {"Dravik Testers", "Domain Users", "Domain Admins"})
        EXPECT_NE(std::find(groups.begin(), groups.end(), group), groups.end()) << group;
    EXPECT_EQ(std::find(groups.begin(), groups.end(), "Administrators"), groups.end());

    // The primary domain is the joined one.
    LSA_OBJECT_ATTRIBUTES attributes {};
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy), STATUS_SUCCESS);
    PVOID primary = nullptr;
    // The information arrives in a buffer of its own, so the policy handle can be closed before it
    // is used.
    ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyPrimaryDomainInformation, &primary), STATUS_SUCCESS);
    LsaClose(policy);
    const auto* info = static_cast<POLICY_PRIMARY_DOMAIN_INFO*>(primary);
    // The length of an LSA string is in bytes and a terminator is not guaranteed, hence the
    // division: 20 bytes are the 10 characters of DRAVIKTEST.
    EXPECT_EQ(std::u16string(info->Name.Buffer, info->Name.Length / sizeof(WCHAR)), u"DRAVIKTEST");
    LPWSTR sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(info->Sid, &sid));
    std::string expected;
    EXPECT_EQ(Narrow(sid), DomainController::DomainSid(expected));
    // Two allocators are involved: the SID text goes back through LocalFree, the policy
    // information through LsaFreeMemory. The latter is freed last because info and its SID point
    // into it.
    LocalFree(sid);
    LsaFreeMemory(primary);
}

TEST_F(Directory, AControllerThatSaysNothingOrCannotProveItsNameIsUnavailableWithinSeconds)
{
    DWORD error;
    // The logon needs dc1, which SetUp has started, and it comes before the failures, so those
    // concern the reads alone.
    HANDLE reader = DomainLogon("reader", DomainController::kPassword, error);
    ASSERT_NE(reader, nullptr) << error;
    USER_INFO_3* record = nullptr;

    // Its certificate names dc1 and dc2 only: reached under another name, the controller is not believed.
    EXPECT_EQ(Read(reader, u"alice", record, u"\\\\127.0.0.2"), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));

    // A listener that accepts and never answers, where dc2's address points.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Port 636 is the one for LDAPS. The second controller is not started in this test, so the
    // port on its address is free to bind.
    address.sin_port = htons(636);
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // No accept is ever called. The system completes connections from the backlog by itself, so a
    // client connects, sends its first TLS message and waits for a reply that does not come.
    ASSERT_EQ(listen(silent, 4), 0);
    // dc2's address is learned from the domain's records.
    Locate(u"DRAVIKTEST", DS_IS_FLAT_NAME | DS_FORCE_REDISCOVERY, error);
    // The clock starts after the search, so the time measured is that of the read alone. A steady
    // clock is not moved by changes of the system time.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Read(reader, u"alice", record, u"\\\\dc2.draviktest.lan"), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    // Generous on purpose for a slow machine; what matters is that the read gives up by itself
    // although the connection stays open.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    close(silent);
    CloseHandle(reader);
}

// --- The membership as every process reads it ----------------------------------------------------------------

std::string UserSidText(uid_t uid)
{
    LPWSTR text = nullptr;
    // The account is mapped anew on each call, so the text shows the membership as this process
    // reads it at that moment. The tests below use it as their probe.
    const Platform::SidBytes sid = Platform::Accounts::UserSid(uid);
    if (!ConvertSidToStringSidW(Platform::SidPtr(sid), &text))
        return "<invalid>";
    const std::string narrow = Narrow(text);
    LocalFree(text);
    return narrow;
}

// This test program again, as another process on the same system root, running one of the peer tests below as
// the account uid (root or nobody); its exit code.
int RunPeer(const char* test, uid_t uid, const std::string& expected = {})
{
    // Copied before the fork so that the child passes on the root its parent is using.
    const std::string root = std::getenv("DRAVIK_SYSTEM_ROOT");
    const pid_t child = fork();
    if (child == 0)
    {
        // The root travels under a name of its own, and each peer test copies it back to
        // DRAVIK_SYSTEM_ROOT as its first step, before it touches the registry or maps an id.
        setenv("DRAVIK_PEER_ROOT", root.c_str(), 1);
        setenv("DRAVIK_PEER_EXPECTED", expected.c_str(), 1);
        setenv("HOME", "/tmp", 1);
        // The groups are given up first and the user last: once setuid has succeeded, the process
        // no longer has the right to change its groups.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(90);
        const std::string filter = std::string("--gtest_filter=MembershipPeer.") + test;
        // Running the program afresh gives the peer none of the state that this process holds in
        // memory. The peers carry the DISABLED_ prefix so that an ordinary run leaves them out,
        // hence the extra flag.
        execl("/proc/self/exe", "PlatformTests", filter.c_str(), "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
        // Reached when execl fails. _exit ends the child without running the parent's exit
        // handlers, and 90 and 91 tell a failed setup from a failed test.
        _exit(91);
    }
    int status = 0;
    // A peer that passes gives 0. A failed fork, a failed wait or a death by signal gives -1,
    // which no exit code can be.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MembershipPeer, DISABLED_MapsTheDomainsIds)
{
    setenv("DRAVIK_SYSTEM_ROOT", std::getenv("DRAVIK_PEER_ROOT"), 1);
    // The expected SID comes from the parent through the environment, so the peer has to reach the
    // same mapping from the registry alone.
    EXPECT_EQ(UserSidText(3000500), std::getenv("DRAVIK_PEER_EXPECTED"));
}

TEST(MembershipPeer, DISABLED_Leaves)
{
    setenv("DRAVIK_SYSTEM_ROOT", std::getenv("DRAVIK_PEER_ROOT"), 1);
    // Leaving is the removal of the whole key, so SID, base and DNS name go together.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Dravik\\Domain"), ERROR_SUCCESS);
}

TEST(MembershipPeer, DISABLED_Joins)
{
    setenv("DRAVIK_SYSTEM_ROOT", std::getenv("DRAVIK_PEER_ROOT"), 1);
    EXPECT_TRUE(SetDomainSetting(u"SID", "S-1-5-21-7-8-9"));
    // Ids from the base upwards belong to the domain: with base 3000000, the id 3000500 becomes
    // the RID 500.
    EXPECT_TRUE(SetDomainSetting(u"ID Base", "3000000"));
    EXPECT_TRUE(SetDomainSetting(u"DNS Name", "example.test"));
}

// The eventfds of this process: every event, a registry watch's among them, holds one.
size_t EventDescriptors()
{
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    {
        // With the error argument a descriptor that vanishes during the walk gives an empty path,
        // which does not match, instead of an exception.
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() == "anon_inode:[eventfd]")
            ++count;
    }
    return count;
}

TEST(Membership, WritesOfThisProcessKeepOneWatchAndEachChangeOfAnotherProcessIsSeen)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // This first mapping comes before the count, so a watch that it sets up is already part of the
    // number the later counts are compared with.
    const std::string local = UserSidText(3000500);
    const size_t before = EventDescriptors();
    // Each write of this process makes the next mapping read the membership again, under the watch that stands.
    HKEY key = nullptr;
    // The key has nothing to do with the domain, but a write to it still makes the next mapping
    // read the membership again.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\DravikTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    for (DWORD i = 0; i < 100; ++i)
    {
        ASSERT_EQ(RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i),
                  ERROR_SUCCESS);
        // Mapping after every write is the point of the loop: if each reading opened another
        // watch, the count below would have grown by up to 100.
        ASSERT_EQ(UserSidText(3000500), local);
    }
    RegCloseKey(key);
    EXPECT_EQ(EventDescriptors(), before);

    // Another process joins and then leaves: a watch reports once, and the next one stands for the next change.
    ASSERT_EQ(chmod(std::getenv("DRAVIK_SYSTEM_ROOT"), 0755), 0);
    ASSERT_EQ(RunPeer("DISABLED_Joins", 0), 0);
    // Polled because the news of another process's write arrives with a delay. The expected 500 is
    // 3000500 less the base 3000000.
    EXPECT_TRUE(WaitUntil([] { return UserSidText(3000500) == "S-1-5-21-7-8-9-500"; })) << UserSidText(3000500);
    // A second change from outside shows that a new watch was set after the first one had
    // reported; without it the domain's SID would remain.
    ASSERT_EQ(RunPeer("DISABLED_Leaves", 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return UserSidText(3000500) == local; })) << UserSidText(3000500);
    // Two reports later the number of eventfds is unchanged, so a watch that has reported is
    // released when its successor takes over.
    EXPECT_EQ(EventDescriptors(), before);
}

TEST(Membership, IdsMapToTheDomainFromTheJoinToTheLeaveWhicheverProcessMakesThem)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string local = UserSidText(2000500);
    ASSERT_EQ(local.rfind("S-1-5-21-", 0), 0u) << local;
    // A local account has the RID 2 x uid + 1000, so 2000500 gives 4002000. Such a value cannot be
    // mistaken for the domain's RID 500 below.
    ASSERT_NE(local.find("-" + std::to_string(2 * 2000500 + 1000)), std::string::npos) << local;

    // Joined by this process: its next mapping is the domain's.
    ASSERT_TRUE(SetDomainSetting(u"SID", "S-1-5-21-7-8-9"));
    ASSERT_TRUE(SetDomainSetting(u"DNS Name", "example.test"));
    // No base has been set yet, and 2000500 maps to RID 500, so the base in effect is 2000000.
    EXPECT_EQ(UserSidText(2000500), "S-1-5-21-7-8-9-500");
    DWORD id = 0;
    // The way back: from the SID just made to the id it came from, using the same base.
    ASSERT_TRUE(Platform::Directory::IdOfSid(Platform::SidPtr(Platform::Accounts::UserSid(2000500)), id));
    EXPECT_EQ(id, 2000500u);
    // Moving the base changes the mapping at once. The id 3000500 now has RID 500, while 2000500
    // lies below the base and is a local account again.
    ASSERT_TRUE(SetDomainSetting(u"ID Base", "3000000"));
    EXPECT_EQ(UserSidText(3000500), "S-1-5-21-7-8-9-500");
    EXPECT_EQ(UserSidText(2000500), local);

    // Every account reads the membership; an administrator's other process ends it.
    ASSERT_EQ(chmod(std::getenv("DRAVIK_SYSTEM_ROOT"), 0755), 0);
    // The peer runs as uid 65534 without privileges; the mode 0755 set above lets it into the
    // system root to read the membership.
    EXPECT_EQ(RunPeer("DISABLED_MapsTheDomainsIds", 65534, "S-1-5-21-7-8-9-500"), 0);
    ASSERT_EQ(RunPeer("DISABLED_Leaves", 0), 0);
    // Waits until the domain's prefix is gone, since the peer's removal of the key becomes visible
    // here after a delay.
    EXPECT_TRUE(WaitUntil([] { return UserSidText(3000500).rfind("S-1-5-21-7-8-9-", 0) != 0; }))
        << UserSidText(3000500);
    // After the leave the account has a local SID again, and there is no domain whose ids it could
    // be turned into, so the lookup must fail.
    EXPECT_FALSE(Platform::Directory::IdOfSid(Platform::SidPtr(Platform::Accounts::UserSid(3000500)), id));
}
}
