/*
 * Checks the account, group, authorization and domain calls of the Win32 layer against the Linux
 * accounts of the machine the tests run on. The two NetUserGetInfo tests make their own accounts
 * through TestAccount, change them, and read them back; they are skipped when TestAccount reports
 * that it is not available. The remaining tests rely on entries expected on the machine, such as
 * root, nobody and the group users. Expected SIDs come from the Accounts helpers and are compared
 * whole, or by their last sub-authority where the API returns only a number.
 */
#include "Accounts.h"
#include "TestAccount.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace Accounts = Platform::Accounts;
using Platform::SidPtr;

namespace
{
// Takes the last sub-authority, at index count - 1: S-1-5-21-1-2-3-1000 has five of them, so index
// 4 gives 1000. The SID must have at least one, or the unsigned subtraction wraps round.
DWORD Rid(const Platform::SidBytes& sid)
{
    return *GetSidSubAuthority(SidPtr(sid), *GetSidSubAuthorityCount(SidPtr(sid)) - 1u);
}

// Owns the buffer of one NetUserGetInfo call and frees it when the scope ends, also when an
// assertion leaves the test early. A copy would free the same buffer twice, so pass it by
// reference.
struct Record
{
    // Starts as a value other than NERR_Success, so a record that was never read cannot pass for a
    // successful one.
    NET_API_STATUS status = 1;
    USER_INFO_3* info = nullptr;
    ~Record() { NetApiBufferFree(info); }
};

// Fills the record at level 3 from a UTF-8 name. It overwrites info without freeing an earlier
// buffer, so use a new Record for each read.
void Read(const std::string& name, Record& record)
{
    record.status = NetUserGetInfo(nullptr, Utf8ToUtf16(name).c_str(), 3, reinterpret_cast<LPBYTE*>(&record.info));
}

TEST(NetUserGetInfo, TheRecordComesFromPasswdAndShadow)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "making accounts and reading shadow needs root";
    TestAccount account;
    ASSERT_TRUE(account.Made());
    // The comment field holds parts separated by commas, and only the first is the full name: "Ada
    // Lovelace,Room 1" has to come back as "Ada Lovelace".
    ASSERT_TRUE(ChangeAccounts("/usr/sbin/usermod -c 'Ada Lovelace,Room 1' " + account.Name()));
    Record record;
    Read(account.Name(), record);
    // Has to be an assertion that ends the test, because info is dereferenced right after it.
    ASSERT_EQ(record.status, static_cast<DWORD>(NERR_Success));
    const USER_INFO_3& info = *record.info;
    EXPECT_EQ(std::u16string(info.usri3_name), Utf8ToUtf16(account.Name()));
    EXPECT_EQ(std::u16string(info.usri3_full_name), u"Ada Lovelace");
    EXPECT_EQ(std::u16string(info.usri3_home_dir), Utf8ToUtf16(account.Home()));
    EXPECT_EQ(std::u16string(info.usri3_workstations), u"");
    // The record carries relative ids, so the Linux ids go through the same SID mapping before the
    // comparison.
    EXPECT_EQ(info.usri3_user_id, Rid(Accounts::UserSid(account.Uid())));
    EXPECT_EQ(info.usri3_primary_group_id, Rid(Accounts::GroupSid(account.Gid())));
    EXPECT_EQ(info.usri3_flags & (UF_ACCOUNTDISABLE | UF_LOCKOUT), 0u);
    EXPECT_EQ(info.usri3_acct_expires, TIMEQ_FOREVER);
    ASSERT_NE(info.usri3_logon_hours, nullptr);
    // One bit for each hour of the week: 7 * 24 = 168 bits, or 21 bytes. All bits set means that
    // logon is allowed at any hour.
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(info.usri3_logon_hours[i], 0xFF) << i;

    Record unknown;
    Read("dvt-no-such-account", unknown);
    EXPECT_EQ(unknown.status, static_cast<DWORD>(NERR_UserNotFound));
    // Both calls name an existing account, so the refusal can only come from the level in the
    // first and from the foreign server in the second.
    LPBYTE buffer = nullptr;
    EXPECT_EQ(NetUserGetInfo(nullptr, u"root", 2, &buffer), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    EXPECT_EQ(NetUserGetInfo(u"\\\\ELSEWHERE", u"root", 3, &buffer), static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
}

TEST(NetUserGetInfo, OnlyAnExplicitLockDisablesAndTheExpiryDayIsKept)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "making accounts and reading shadow needs root";
    struct Case
    {
        const char* what;
        // Returns whether the change succeeded. The lambdas capture nothing, which lets them
        // convert to a plain function pointer.
        bool (*prepare)(TestAccount&);
        bool disabled;
        // Seconds since 1970: day 1 is 1 * 86400, and 2001-01-01 is day 11323, so 11323 * 86400 =
        // 978307200. Both dates are past, yet only day 1 is expected to count as disabled.
        DWORD expires;
    } cases[] = {
        {"no password ever", [](TestAccount& a) { return a.RemovePassword(); }, false, TIMEQ_FOREVER},
        {"locked", [](TestAccount& a) { return a.Lock(); }, true, TIMEQ_FOREVER},
        {"expiry day 1", [](TestAccount& a) { return a.ExpireOn("1970-01-02"); }, true, 86400},
        {"expiry in 2001", [](TestAccount& a) { return a.ExpireOn("2001-01-01"); }, false, 978307200},
    };
    for (const Case& c : cases)
    {
        // Each case gets a new account, so a lock or an expiry date does not carry over into the
        // next one.
        TestAccount account;
        // The && keeps prepare from running on an account that could not be made.
        ASSERT_TRUE(account.Made() && c.prepare(account)) << c.what;
        Record record;
        Read(account.Name(), record);
        ASSERT_EQ(record.status, static_cast<DWORD>(NERR_Success)) << c.what;
        EXPECT_EQ((record.info->usri3_flags & UF_ACCOUNTDISABLE) != 0, c.disabled) << c.what;
        EXPECT_EQ(record.info->usri3_acct_expires, c.expires) << c.what;
        // Level 1 tells the same.
        USER_INFO_1* brief = nullptr;
        ASSERT_EQ(NetUserGetInfo(nullptr, Utf8ToUtf16(account.Name()).c_str(), 1, reinterpret_cast<LPBYTE*>(&brief)),
                  static_cast<DWORD>(NERR_Success)) << c.what;
        EXPECT_EQ(std::u16string(brief->usri1_name), Utf8ToUtf16(account.Name())) << c.what;
        EXPECT_EQ(std::u16string(brief->usri1_home_dir), Utf8ToUtf16(account.Home())) << c.what;
        EXPECT_EQ(std::u16string(brief->usri1_script_path), u"") << c.what;
        EXPECT_EQ(brief->usri1_priv, static_cast<DWORD>(USER_PRIV_USER)) << c.what;
        EXPECT_EQ((brief->usri1_flags & UF_ACCOUNTDISABLE) != 0, c.disabled) << c.what;
        NetApiBufferFree(brief);
    }
}

TEST(NetUserEnum, NamesEveryAccountAndEveryGroupOfTheMachine)
{
    LPBYTE users = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    // MAX_PREFERRED_LENGTH asks for all entries in one call, so no resume handle is needed and the
    // read count must equal the total.
    ASSERT_EQ(NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &users, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              static_cast<DWORD>(NERR_Success));
    EXPECT_EQ(read, total);
    // The names are copied out first, because the entries point to text that must not be used once
    // the buffer is freed.
    std::vector<std::u16string> names;
    for (DWORD i = 0; i < read; ++i)
        names.emplace_back(reinterpret_cast<USER_INFO_0*>(users)[i].usri0_name);
    NetApiBufferFree(users);
    // The position matters only for root, which must come first; nobody may stand anywhere.
    EXPECT_EQ(names.front(), u"root");
    EXPECT_NE(std::find(names.begin(), names.end(), u"nobody"), names.end());

    LPBYTE groups = nullptr;
    ASSERT_EQ(NetLocalGroupEnum(nullptr, 0, &groups, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              static_cast<DWORD>(NERR_Success));
    names.clear();
    for (DWORD i = 0; i < read; ++i)
        names.emplace_back(reinterpret_cast<LOCALGROUP_INFO_0*>(groups)[i].lgrpi0_name);
    NetApiBufferFree(groups);
    EXPECT_EQ(names.front(), u"root");
    EXPECT_NE(std::find(names.begin(), names.end(), u"users"), names.end());

    EXPECT_EQ(NetUserEnum(nullptr, 1, 0, &users, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              static_cast<DWORD>(ERROR_INVALID_LEVEL));
    EXPECT_EQ(NetLocalGroupEnum(u"\\\\ELSEWHERE", 0, &groups, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
}

TEST(Authz, AContextHoldsTheAccountsTokenGroups)
{
    AUTHZ_RESOURCE_MANAGER_HANDLE manager = nullptr;
    ASSERT_TRUE(AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, nullptr, nullptr, nullptr, nullptr, &manager));
    Accounts::PasswdEntry root;
    ASSERT_TRUE(Accounts::FindPasswd(static_cast<uid_t>(0), root));
    Accounts::PasswdEntry nobody;
    ASSERT_TRUE(Accounts::FindPasswd("nobody", nobody));
    AUTHZ_CLIENT_CONTEXT_HANDLE context = nullptr;
    ASSERT_TRUE(AuthzInitializeContextFromSid(0, SidPtr(Accounts::UserSid(nobody.uid)), manager, nullptr, LUID {},
                                              nullptr, &context));
    DWORD size = 0;
    // The usual two-step query: without a buffer the call fails but stores the size needed, and
    // the second call then fills a buffer of that size.
    EXPECT_FALSE(AuthzGetInformationFromContext(context, AuthzContextInfoGroupsSids, 0, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(AuthzGetInformationFromContext(context, AuthzContextInfoGroupsSids, size, &size, buffer.data()));
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    // Compares SIDs by content and ignores their order and attributes.
    auto has = [groups](const Platform::SidBytes& sid) {
        for (DWORD i = 0; i < groups->GroupCount; ++i)
            if (EqualSid(groups->Groups[i].Sid, SidPtr(sid)))
                return true;
        return false;
    };
    EXPECT_TRUE(has(Accounts::GroupSid(nobody.gid)));
    EXPECT_TRUE(has(Accounts::EveryoneSid()));
    EXPECT_TRUE(has(Accounts::UsersSid()));
    EXPECT_TRUE(AuthzFreeContext(context));

    // S-1-5-21-1-2-3-1000 is well formed but belongs to no account, so the error must be about the
    // mapping and not about the SID's form.
    const Platform::SidBytes unknown = Platform::MakeSid(5, {21, 1, 2, 3, 1000});
    EXPECT_FALSE(AuthzInitializeContextFromSid(0, SidPtr(unknown), manager, nullptr, LUID {}, nullptr, &context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
    EXPECT_TRUE(AuthzFreeResourceManager(manager));
}

TEST(DomainControllers, NoDomainHasOne)
{
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    EXPECT_EQ(DsGetDcNameW(nullptr, u"ANY", nullptr, nullptr, DS_IS_FLAT_NAME, &info),
              static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
    // A failed lookup must leave the pointer null, so a caller has nothing to free.
    EXPECT_EQ(info, nullptr);
    LPBYTE name = nullptr;
    EXPECT_EQ(NetGetDCName(nullptr, u"ANY", &name), static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN));
}
}
