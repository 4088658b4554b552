#include "Accounts.h"
#include "TestAccount.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using Platform::MakeSid;
using Platform::SidBytes;
using Platform::SidPtr;
namespace Accounts = Platform::Accounts;

namespace
{
std::u16string Wide(const std::string& text)
{
    return Utf8ToUtf16(text);
}

template <typename T>
T Information(HANDLE token, TOKEN_INFORMATION_CLASS which)
{
    T value {};
    DWORD length = 0;
    EXPECT_TRUE(GetTokenInformation(token, which, &value, sizeof value, &length)) << which;
    return value;
}

SidBytes TokenUserSid(HANDLE token)
{
    BYTE buffer[256];
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length))
        return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    return SidBytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

bool HasGroup(HANDLE token, const SidBytes& sid)
{
    DWORD length = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &length);
    std::vector<BYTE> buffer(length);
    if (!GetTokenInformation(token, TokenGroups, buffer.data(), length, &length))
        return false;
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if (EqualSid(groups->Groups[i].Sid, SidPtr(sid)))
            return true;
    return false;
}

bool SameLuid(const LUID& a, const LUID& b)
{
    return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

DWORD Logon(const std::string& name, const std::string& password, HANDLE* token = nullptr,
            const char16_t* domain = nullptr)
{
    HANDLE made = nullptr;
    if (!LogonUserW(Wide(name).c_str(), domain, Wide(password).c_str(), LOGON32_LOGON_NETWORK_CLEARTEXT,
                    LOGON32_PROVIDER_DEFAULT, &made))
        return GetLastError();
    if (token != nullptr)
        *token = made;
    else
        CloseHandle(made);
    return ERROR_SUCCESS;
}

class LogonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestAccount::Available())
            GTEST_SKIP() << "making accounts and checking their passwords needs root";
    }
    TestPamService m_pam;
};
}

TEST_F(LogonTest, APasswordLogonGivesTheAccountsTokenWithALogonOfItsOwn)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(Logon(account.Name(), account.Password(), &first), static_cast<DWORD>(ERROR_SUCCESS));
    // The machine's name as the domain names the same account.
    ASSERT_EQ(Logon(account.Name(), account.Password(), &second, Accounts::DomainName().c_str()),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(TokenUserSid(first), Accounts::UserSid(account.Uid()));

    const auto statistics = Information<TOKEN_STATISTICS>(first, TokenStatistics);
    const auto other = Information<TOKEN_STATISTICS>(second, TokenStatistics);
    const LUID system = SYSTEM_LUID;
    EXPECT_FALSE(SameLuid(statistics.AuthenticationId, system));
    EXPECT_FALSE(SameLuid(statistics.AuthenticationId, other.AuthenticationId));
    EXPECT_EQ(statistics.TokenType, TokenPrimary);
    EXPECT_EQ(std::string(Information<TOKEN_SOURCE>(first, TokenSource).SourceName, 6), "User32");

    // A duplicate is a token of its own of the same logon.
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateToken(first, SecurityImpersonation, &duplicate));
    const auto copied = Information<TOKEN_STATISTICS>(duplicate, TokenStatistics);
    EXPECT_TRUE(SameLuid(copied.AuthenticationId, statistics.AuthenticationId));
    EXPECT_FALSE(SameLuid(copied.TokenId, statistics.TokenId));
    EXPECT_EQ(copied.TokenType, TokenImpersonation);
    EXPECT_EQ(Information<SECURITY_IMPERSONATION_LEVEL>(duplicate, TokenImpersonationLevel), SecurityImpersonation);
    HANDLE primary = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(duplicate, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &primary));
    EXPECT_EQ(Information<TOKEN_TYPE>(primary, TokenType), TokenPrimary);

    // No elevation here: the queries fail as on a system without it.
    for (TOKEN_INFORMATION_CLASS which : {TokenElevationType, TokenLinkedToken, TokenElevation})
    {
        BYTE buffer[64];
        DWORD length = 0;
        EXPECT_FALSE(GetTokenInformation(first, which, buffer, sizeof buffer, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    for (HANDLE token : {first, second, duplicate, primary})
        CloseHandle(token);
}

TEST_F(LogonTest, RefusalsCarryTheirWindowsCodesOnEveryPath)
{
    struct Case
    {
        const char* what;
        bool (*prepare)(TestAccount& account);
        bool rightPassword;
        DWORD passwordError;
        NTSTATUS passwordlessSubStatus; // STATUS_SUCCESS: the password-less logon succeeds
    };
    const Case cases[] = {
        {"wrong password", [](TestAccount&) { return true; }, false, ERROR_LOGON_FAILURE, STATUS_SUCCESS},
        {"locked", [](TestAccount& a) { return a.Lock(); }, true, ERROR_ACCOUNT_DISABLED, STATUS_ACCOUNT_DISABLED},
        {"must change", [](TestAccount& a) { return a.ForcePasswordChange(); }, true, ERROR_PASSWORD_MUST_CHANGE,
         STATUS_PASSWORD_MUST_CHANGE},
        {"expired account", [](TestAccount& a) { return a.ExpireOn("2001-01-01"); }, true, ERROR_ACCOUNT_EXPIRED,
         STATUS_ACCOUNT_EXPIRED},
        {"disabled by expiry day 1", [](TestAccount& a) { return a.ExpireOn("1970-01-02"); }, true,
         ERROR_ACCOUNT_DISABLED, STATUS_ACCOUNT_DISABLED},
    };
    HANDLE lsa = nullptr;
    ASSERT_EQ(LsaRegisterLogonProcess(nullptr, &lsa, nullptr), STATUS_SUCCESS);
    char packageName[] = "zelpka10";
    LSA_STRING package {8, 9, packageName};
    ULONG passwordless = 0;
    ASSERT_EQ(LsaLookupAuthenticationPackage(lsa, &package, &passwordless), STATUS_SUCCESS);
    for (const Case& c : cases)
    {
        TestAccount account;
        ASSERT_TRUE(account.Made() && c.prepare(account)) << c.what;
        EXPECT_EQ(Logon(account.Name(), c.rightPassword ? account.Password() : "not-the-password"), c.passwordError)
            << c.what;

        std::u16string name = Wide(account.Name());
        TOKEN_SOURCE source {};
        PVOID profile = nullptr;
        ULONG profileLength = 0;
        LUID logonId {};
        HANDLE token = nullptr;
        NTSTATUS subStatus = -1;
        const NTSTATUS status =
            LsaLogonUser(lsa, nullptr, Interactive, passwordless, name.data(),
                         static_cast<ULONG>(name.size() * sizeof(WCHAR)), nullptr, &source, &profile, &profileLength,
                         &logonId, &token, nullptr, &subStatus);
        if (c.passwordlessSubStatus == STATUS_SUCCESS)
        {
            EXPECT_EQ(status, STATUS_SUCCESS) << c.what;
            LsaFreeReturnBuffer(profile);
            CloseHandle(token);
        }
        else
        {
            EXPECT_EQ(status, STATUS_ACCOUNT_RESTRICTION) << c.what;
            EXPECT_EQ(subStatus, c.passwordlessSubStatus) << c.what;
            EXPECT_EQ(LsaNtStatusToWinError(subStatus), c.passwordError) << c.what;
        }
    }
    // Unknown accounts and other domains are plain logon failures.
    EXPECT_EQ(Logon("dvt-no-such-account", "x"), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    HANDLE token = nullptr;
    EXPECT_FALSE(LogonUserW(u"root", u"ELSEWHERE", u"x", LOGON32_LOGON_INTERACTIVE, 0, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    LsaDeregisterLogonProcess(lsa);
}

TEST_F(LogonTest, TheLogonProcessInterfaceServesBothPackages)
{
    TestAccount account;
    TestAccount stranger;
    ASSERT_TRUE(account.Made() && stranger.Made());
    HANDLE lsa = nullptr;
    ASSERT_EQ(LsaRegisterLogonProcess(nullptr, &lsa, nullptr), STATUS_SUCCESS);
    auto lookup = [lsa](const char* text, ULONG& id) {
        std::string name = text;
        LSA_STRING package {static_cast<USHORT>(name.size()), static_cast<USHORT>(name.size() + 1), name.data()};
        return LsaLookupAuthenticationPackage(lsa, &package, &id);
    };
    ULONG msv = 0, passwordless = 0, unused = 0;
    ASSERT_EQ(lookup(MSV1_0_PACKAGE_NAME, msv), STATUS_SUCCESS);
    ASSERT_EQ(lookup("zelpka10", passwordless), STATUS_SUCCESS);
    EXPECT_EQ(lookup("zelauth10", unused), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(lookup("Kerberos", unused), STATUS_NO_SUCH_PACKAGE);
    BYTE presence = 1;
    NTSTATUS protocol = -1;
    EXPECT_EQ(LsaCallAuthenticationPackage(lsa, passwordless, &presence, 1, nullptr, nullptr, &protocol),
              STATUS_SUCCESS);
    EXPECT_EQ(protocol, STATUS_SUCCESS);

    const SidBytes remote = MakeSid(5, {SECURITY_REMOTE_LOGON_RID});
    SID_AND_ATTRIBUTES group {SidPtr(remote), 7};
    TOKEN_GROUPS localGroups {1, {group}};
    TOKEN_SOURCE source {};
    std::memcpy(source.SourceName, "DravikS", 8);
    AllocateLocallyUniqueId(&source.SourceIdentifier);
    struct Result
    {
        NTSTATUS status;
        NTSTATUS subStatus;
        HANDLE token;
        PVOID profile;
    };
    auto logon = [&](ULONG package, void* block, size_t length) {
        Result r {};
        ULONG profileLength = 0;
        LUID logonId {};
        r.status = LsaLogonUser(lsa, nullptr, Interactive, package, block, static_cast<ULONG>(length), &localGroups,
                                &source, &r.profile, &profileLength, &logonId, &r.token, nullptr, &r.subStatus);
        return r;
    };

    // MSV1_0: the password record with its strings after it in one block.
    const std::u16string user = Wide(account.Name()), password = Wide(account.Password());
    std::vector<BYTE> block(sizeof(MSV1_0_INTERACTIVE_LOGON) + (user.size() + password.size()) * sizeof(WCHAR));
    auto* record = reinterpret_cast<MSV1_0_INTERACTIVE_LOGON*>(block.data());
    record->MessageType = MsV1_0InteractiveLogon;
    auto* text = reinterpret_cast<WCHAR*>(record + 1);
    std::memcpy(text, user.data(), user.size() * sizeof(WCHAR));
    record->UserName = {static_cast<USHORT>(user.size() * 2), static_cast<USHORT>(user.size() * 2), text};
    std::memcpy(text + user.size(), password.data(), password.size() * sizeof(WCHAR));
    record->Password = {static_cast<USHORT>(password.size() * 2), static_cast<USHORT>(password.size() * 2),
                        text + user.size()};
    Result r = logon(msv, block.data(), block.size());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(TokenUserSid(r.token), Accounts::UserSid(account.Uid()));
    EXPECT_TRUE(HasGroup(r.token, remote));
    EXPECT_EQ(std::string(Information<TOKEN_SOURCE>(r.token, TokenSource).SourceName), "DravikS");
    const auto* profile = static_cast<MSV1_0_INTERACTIVE_PROFILE*>(r.profile);
    EXPECT_EQ(std::u16string(profile->HomeDirectory.Buffer, profile->HomeDirectory.Length / 2), Wide(account.Home()));
    EXPECT_GT(profile->LogonServer.Length, 0);
    LsaFreeReturnBuffer(r.profile);
    CloseHandle(r.token);
    // A string that points outside the block is refused before anything is read through it.
    record->Password.Buffer = reinterpret_cast<WCHAR*>(block.data() + block.size() + 64);
    EXPECT_EQ(logon(msv, block.data(), block.size()).status, STATUS_INVALID_PARAMETER);

    // The logon record names the account and carries its SID; another account's SID is refused.
    auto logonRecord = [](const std::string& name, const SidBytes& sid) {
        std::vector<BYTE> out {0, 0, 0, 0, 0, 1, 0, 0, 0, 42};
        auto put32 = [&out](size_t value) {
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<BYTE>(value >> shift));
        };
        put32(name.size());
        out.insert(out.end(), name.begin(), name.end());
        put32(sid.size());
        out.insert(out.end(), sid.begin(), sid.end());
        return out;
    };
    std::vector<BYTE> good = logonRecord(account.Name(), Accounts::UserSid(account.Uid()));
    r = logon(passwordless, good.data(), good.size());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(TokenUserSid(r.token), Accounts::UserSid(account.Uid()));
    LsaFreeReturnBuffer(r.profile);
    CloseHandle(r.token);
    std::vector<BYTE> forged = logonRecord(account.Name(), Accounts::UserSid(stranger.Uid()));
    EXPECT_EQ(logon(passwordless, forged.data(), forged.size()).status, STATUS_LOGON_FAILURE);
    std::vector<BYTE> truncated(good.begin(), good.end() - 3);
    EXPECT_EQ(logon(passwordless, truncated.data(), truncated.size()).status, STATUS_LOGON_FAILURE);
    LsaDeregisterLogonProcess(lsa);
}

TEST_F(LogonTest, PasswordChangesGoThroughPam)
{
    TestAccount account;
    ASSERT_TRUE(account.Made() && account.ForcePasswordChange());
    const std::u16string name = Wide(account.Name()), old = Wide(account.Password());
    EXPECT_EQ(NetUserChangePassword(nullptr, name.c_str(), u"not-the-password", u"Quiet-Lantern-93"),
              static_cast<DWORD>(ERROR_INVALID_PASSWORD));
    EXPECT_EQ(NetUserChangePassword(nullptr, name.c_str(), old.c_str(), u"ab1"), static_cast<DWORD>(NERR_PasswordTooShort));
    EXPECT_EQ(NetUserChangePassword(nullptr, u"dvt-no-such-account", old.c_str(), u"Quiet-Lantern-93"),
              static_cast<DWORD>(NERR_UserNotFound));
    EXPECT_EQ(Logon(account.Name(), account.Password()), static_cast<DWORD>(ERROR_PASSWORD_MUST_CHANGE));
    ASSERT_EQ(NetUserChangePassword(nullptr, name.c_str(), old.c_str(), u"Quiet-Lantern-93"),
              static_cast<DWORD>(NERR_Success));
    EXPECT_EQ(Logon(account.Name(), "Quiet-Lantern-93"), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Logon(account.Name(), account.Password()), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    // A password that has not expired may be changed as well, under the same rules.
    EXPECT_EQ(NetUserChangePassword(nullptr, name.c_str(), u"Quiet-Lantern-93", u"x1"),
              static_cast<DWORD>(NERR_PasswordTooShort));
    EXPECT_EQ(NetUserChangePassword(nullptr, name.c_str(), u"Quiet-Lantern-93", u"Amber-Trellis-58"),
              static_cast<DWORD>(NERR_Success));
    EXPECT_EQ(Logon(account.Name(), "Amber-Trellis-58"), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(TranslateName, BetweenTheAccountNameAndThePrincipalName)
{
    const std::u16string domain = Accounts::DomainName();
    WCHAR buffer[256];
    ULONG size = 256;
    ASSERT_TRUE(TranslateNameW((domain + u"\\root").c_str(), NameSamCompatible, NameUserPrincipal, buffer, &size));
    const std::u16string principal = buffer;
    ASSERT_EQ(principal.rfind(u"root@", 0), 0u);
    size = 256;
    ASSERT_TRUE(TranslateNameW(principal.c_str(), NameUserPrincipal, NameSamCompatible, buffer, &size));
    EXPECT_EQ(std::u16string(buffer), domain + u"\\root");

    size = 3;
    EXPECT_FALSE(TranslateNameW(principal.c_str(), NameUserPrincipal, NameSamCompatible, buffer, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, domain.size() + 6);

    struct Case
    {
        const char16_t* name;
        EXTENDED_NAME_FORMAT from;
        DWORD error;
    };
    const Case cases[] = {
        {u"ELSEWHERE\\root", NameSamCompatible, ERROR_NO_SUCH_DOMAIN},
        {u"root@corp.example", NameUserPrincipal, ERROR_NO_SUCH_DOMAIN},
        {u"CN=root,DC=example", NameFullyQualifiedDN, ERROR_NO_SUCH_DOMAIN},
        {u".\\dvt-no-such-account", NameSamCompatible, ERROR_NONE_MAPPED},
    };
    for (const Case& c : cases)
    {
        size = 256;
        EXPECT_FALSE(TranslateNameW(c.name, c.from, NameUserPrincipal, buffer, &size));
        EXPECT_EQ(GetLastError(), c.error) << Utf16ToUtf8(c.name);
    }
}
