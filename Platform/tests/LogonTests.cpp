#include "Accounts.h"
#include "TestAccount.h"
#include "WaitUntil.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <link.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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

// The shared objects loaded into this process, by path.
std::vector<std::string> LoadedObjects()
{
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
                static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
            return 0;
        },
        &names);
    std::sort(names.begin(), names.end());
    return names;
}

bool Loaded(const std::string& path)
{
    void* object = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (object != nullptr)
        dlclose(object);
    return object != nullptr;
}

class LogonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestAccount::Available())
            GTEST_SKIP() << "making accounts and checking their passwords needs root";
    }
    TestPamService m_pam {SessionRecording::On};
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
    };
    const Case cases[] = {
        {"wrong password", [](TestAccount&) { return true; }, false, ERROR_LOGON_FAILURE},
        {"locked", [](TestAccount& a) { return a.Lock(); }, true, ERROR_ACCOUNT_DISABLED},
        {"must change", [](TestAccount& a) { return a.ForcePasswordChange(); }, true, ERROR_PASSWORD_MUST_CHANGE},
        {"expired account", [](TestAccount& a) { return a.ExpireOn("2001-01-01"); }, true, ERROR_ACCOUNT_EXPIRED},
        {"disabled by expiry day 1", [](TestAccount& a) { return a.ExpireOn("1970-01-02"); }, true,
         ERROR_ACCOUNT_DISABLED},
    };
    for (const Case& c : cases)
    {
        TestAccount account;
        ASSERT_TRUE(account.Made() && c.prepare(account)) << c.what;
        EXPECT_EQ(Logon(account.Name(), c.rightPassword ? account.Password() : "not-the-password"), c.passwordError)
            << c.what;
    }
    // Unknown accounts and other domains are plain logon failures.
    EXPECT_EQ(Logon("dvt-no-such-account", "x"), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    HANDLE token = nullptr;
    EXPECT_FALSE(LogonUserW(u"root", u"ELSEWHERE", u"x", LOGON32_LOGON_INTERACTIVE, 0, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
}

TEST_F(LogonTest, PamModulesStayLoadedAfterTheirLogonsAndOtherLibrariesDoNot)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    // A library that is no module, loaded while the logon loads the modules, still goes when its last user lets go.
    void* plugin = dlopen(DRAVIK_MESSAGE_TEST_PLUGIN, RTLD_NOW);
    ASSERT_NE(plugin, nullptr) << dlerror();
    ASSERT_EQ(Logon(account.Name(), account.Password()), static_cast<DWORD>(ERROR_SUCCESS));
    const std::vector<std::string> afterFirst = LoadedObjects();
    const auto module = std::find_if(afterFirst.begin(), afterFirst.end(), [](const std::string& name) {
        return name.size() > 12 && name.compare(name.size() - 12, 12, "/pam_unix.so") == 0;
    });
    ASSERT_NE(module, afterFirst.end());
    ASSERT_EQ(dlclose(plugin), 0);
    EXPECT_FALSE(Loaded(DRAVIK_MESSAGE_TEST_PLUGIN));

    // The next logons, refused ones among them, find every module in place and leave the same objects behind.
    ASSERT_EQ(Logon(account.Name(), account.Password()), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Logon(account.Name(), "not-the-password"), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    std::vector<std::string> expected = afterFirst;
    expected.erase(std::remove(expected.begin(), expected.end(), std::string(DRAVIK_MESSAGE_TEST_PLUGIN)),
                   expected.end());
    EXPECT_EQ(LoadedObjects(), expected);
    EXPECT_TRUE(Loaded(*module));
}

// The password-less package is installed beside the service program; its logons are the package's tests.
TEST_F(LogonTest, TheLogonProcessInterfaceServesThePasswordLogon)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    HANDLE lsa = nullptr;
    ASSERT_EQ(LsaRegisterLogonProcess(nullptr, &lsa, nullptr), STATUS_SUCCESS);
    auto lookup = [lsa](const char* text, ULONG& id) {
        std::string name = text;
        LSA_STRING package {static_cast<USHORT>(name.size()), static_cast<USHORT>(name.size() + 1), name.data()};
        return LsaLookupAuthenticationPackage(lsa, &package, &id);
    };
    ULONG msv = 0, unused = 0;
    ASSERT_EQ(lookup(MSV1_0_PACKAGE_NAME, msv), STATUS_SUCCESS);
    EXPECT_EQ(lookup("zelpka10", unused), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(lookup("zelauth10", unused), STATUS_NO_SUCH_PACKAGE);
    EXPECT_EQ(lookup("Kerberos", unused), STATUS_NO_SUCH_PACKAGE);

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

namespace
{
std::vector<std::string> Variables(LPVOID block)
{
    std::vector<std::string> variables;
    for (auto* at = static_cast<const WCHAR*>(block); *at != 0; at += std::char_traits<char16_t>::length(at) + 1)
        variables.push_back(Utf16ToUtf8(at));
    return variables;
}

bool Contains(const std::vector<std::string>& variables, const std::string& entry)
{
    return std::find(variables.begin(), variables.end(), entry) != variables.end();
}

// The state letter of a process in /proc, or 0 when it is gone.
char ProcessState(DWORD pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return 0;
    return line[line.rfind(')') + 2];
}

LUID LogonIdOfProcess(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    HANDLE token = nullptr;
    LUID id {};
    if (process != nullptr && OpenProcessToken(process, TOKEN_QUERY, &token))
    {
        id = Information<TOKEN_STATISTICS>(token, TokenStatistics).AuthenticationId;
        CloseHandle(token);
    }
    if (process != nullptr)
        CloseHandle(process);
    return id;
}
}

TEST_F(LogonTest, LogonsOfOneAccountShareOnePamSession)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(Logon(account.Name(), account.Password(), &first), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(Logon(account.Name(), account.Password(), &second), static_cast<DWORD>(ERROR_SUCCESS));
    PROFILEINFOW one {sizeof(PROFILEINFOW), PI_NOUI, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    PROFILEINFOW two = one;
    ASSERT_TRUE(LoadUserProfileW(first, &one));
    ASSERT_TRUE(LoadUserProfileW(second, &two));
    EXPECT_EQ(m_pam.SessionOpens(account.Name()), 1);
    // The logon that opened the session may go first: the session stays while a profile of the account does.
    CloseHandle(first);
    EXPECT_TRUE(UnloadUserProfile(first, one.hProfile));
    EXPECT_EQ(m_pam.SessionCloses(account.Name()), 0);
    EXPECT_TRUE(UnloadUserProfile(second, two.hProfile));
    EXPECT_EQ(m_pam.SessionCloses(account.Name()), 1);
    ASSERT_TRUE(LoadUserProfileW(second, &two));
    EXPECT_EQ(m_pam.SessionOpens(account.Name()), 2);
    CloseHandle(two.hProfile);
    EXPECT_EQ(m_pam.SessionCloses(account.Name()), 2);

    // A token that no logon made has no session to open.
    HANDLE processToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &processToken));
    EXPECT_FALSE(LoadUserProfileW(processToken, &one));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_LOGON_SESSION));
    CloseHandle(processToken);
    CloseHandle(second);
}

TEST_F(LogonTest, TheEnvironmentAndFoldersAreTheAccounts)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    HANDLE token = nullptr;
    ASSERT_EQ(Logon(account.Name(), account.Password(), &token), static_cast<DWORD>(ERROR_SUCCESS));
    LPVOID block = nullptr;
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, FALSE));
    const std::vector<std::string> variables = Variables(block);
    DestroyEnvironmentBlock(block);
    for (const std::string& expected :
         {"HOME=" + account.Home(), "USER=" + account.Name(), "LOGNAME=" + account.Name(), std::string("SHELL=/bin/sh"),
          std::string("SystemDrive=Z:"), std::string("PATH=/usr/local/bin:/usr/bin:/bin"),
          std::string("DRAVIK_PAM_VARIABLE=from-pam")})
        EXPECT_TRUE(Contains(variables, expected)) << expected;
    // Nothing of the service's own environment comes along unless asked for.
    EXPECT_FALSE(std::any_of(variables.begin(), variables.end(),
                             [](const std::string& v) { return v.rfind("DRAVIK_SYSTEM_ROOT=", 0) == 0; }));
    ASSERT_TRUE(CreateEnvironmentBlock(&block, token, TRUE));
    const std::vector<std::string> inherited = Variables(block);
    DestroyEnvironmentBlock(block);
    EXPECT_TRUE(std::any_of(inherited.begin(), inherited.end(),
                            [](const std::string& v) { return v.rfind("DRAVIK_SYSTEM_ROOT=", 0) == 0; }));
    EXPECT_TRUE(Contains(inherited, "HOME=" + account.Home()));

    // Documents: the home folder until the account's user folders name an existing one.
    WCHAR path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, token, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), Wide(account.Home()));
    const std::string config = account.Home() + "/.config";
    mkdir(config.c_str(), 0755);
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\nXDG_MUSIC_DIR=\"$HOME/Gone\"\n";
    mkdir((account.Home() + "/Papers").c_str(), 0755);
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, token, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), Wide(account.Home() + "/Papers"));
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_MYMUSIC, token, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(std::u16string(path), Wide(account.Home()));
    CloseHandle(token);
}

namespace
{
// The SHELL of a token's environment block.
std::string ShellOf(HANDLE token)
{
    LPVOID block = nullptr;
    if (!CreateEnvironmentBlock(&block, token, FALSE))
        return "<none>";
    std::string shell = "<unset>";
    for (const std::string& variable : Variables(block))
        if (variable.rfind("SHELL=", 0) == 0)
            shell = variable.substr(6);
    DestroyEnvironmentBlock(block);
    return shell;
}

constexpr gid_t kUsersGid = 100;
}

// A logon takes the account as the database has it at that moment: what changes afterwards (a group joined or
// left, a new shell) is the next logon's, and a logon already made keeps what it saw.
TEST_F(LogonTest, ChangesToAnAccountTakeEffectAtItsNextLogon)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    const SidBytes users = Accounts::GroupSid(kUsersGid);
    HANDLE before = nullptr, joined = nullptr, left = nullptr;
    ASSERT_EQ(Logon(account.Name(), account.Password(), &before), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(HasGroup(before, users));

    ASSERT_TRUE(ChangeAccounts("/usr/sbin/usermod -aG users -s /bin/bash " + account.Name()));
    ASSERT_EQ(Logon(account.Name(), account.Password(), &joined), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(HasGroup(joined, users));
    EXPECT_EQ(ShellOf(joined), "/bin/bash");
    EXPECT_FALSE(HasGroup(before, users));
    EXPECT_EQ(ShellOf(before), "/bin/sh");

    ASSERT_TRUE(ChangeAccounts("/usr/bin/gpasswd -d " + account.Name() + " users"));
    ASSERT_EQ(Logon(account.Name(), account.Password(), &left), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(HasGroup(left, users));
    EXPECT_TRUE(HasGroup(joined, users));
    for (HANDLE token : {before, joined, left})
        CloseHandle(token);
}

// Inside a lookup scope the thread's repeated questions get the first answers (nested scopes share them); once the
// outermost scope ends, the database is asked again.
TEST_F(LogonTest, ALookupScopeRepeatsItsFirstAnswersUntilItEnds)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    auto shell = [&account] {
        Accounts::PasswdEntry entry;
        return Accounts::FindPasswd(account.Name(), entry) ? entry.shell : "<none>";
    };
    auto inUsers = [&account] {
        const std::vector<gid_t> groups = Accounts::GroupList(account.Name(), account.Gid());
        return std::find(groups.begin(), groups.end(), kUsersGid) != groups.end();
    };
    {
        const Platform::AccountLookupScope outer;
        EXPECT_EQ(shell(), "/bin/sh");
        EXPECT_FALSE(inUsers());
        ASSERT_TRUE(ChangeAccounts("/usr/sbin/usermod -aG users -s /bin/bash " + account.Name()));
        {
            const Platform::AccountLookupScope inner;
            EXPECT_EQ(shell(), "/bin/sh");
            EXPECT_FALSE(inUsers());
        }
        EXPECT_EQ(shell(), "/bin/sh");
        EXPECT_FALSE(inUsers());
    }
    EXPECT_EQ(shell(), "/bin/bash");
    EXPECT_TRUE(inUsers());
}

TEST_F(LogonTest, ProcessesStartedForALogonCarryItsIdAndEndWithTheirGroup)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    HANDLE token = nullptr;
    ASSERT_EQ(Logon(account.Name(), account.Password(), &token), static_cast<DWORD>(ERROR_SUCCESS));
    const LUID logonId = Information<TOKEN_STATISTICS>(token, TokenStatistics).AuthenticationId;
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started {};
    std::u16string command = u"/bin/sh -c \"sleep 60 & wait\"";
    ASSERT_TRUE(CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, FALSE,
                                     CREATE_NEW_PROCESS_GROUP, nullptr, u"/", &startup, &started));
    // The shell's own child belongs to the logon too.
    DWORD child = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string path = "/proc/" + std::to_string(started.dwProcessId) + "/task/" +
                                 std::to_string(started.dwProcessId) + "/children";
        std::ifstream(path) >> child;
        return child != 0;
    }));
    std::vector<DWORD> ids(65536);
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes));
    ids.resize(bytes / sizeof(DWORD));
    EXPECT_NE(std::find(ids.begin(), ids.end(), started.dwProcessId), ids.end());
    EXPECT_TRUE(SameLuid(LogonIdOfProcess(started.dwProcessId), logonId));
    EXPECT_TRUE(SameLuid(LogonIdOfProcess(child), logonId));
    const LUID system = SYSTEM_LUID;
    EXPECT_TRUE(SameLuid(LogonIdOfProcess(static_cast<DWORD>(getppid())), system));

    EXPECT_TRUE(TerminateProcess(started.hProcess, 0xFFFFFFFF));
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 10000), WAIT_OBJECT_0);
    // The group went with its leader (the child may linger as a zombie until its new parent reaps it).
    EXPECT_TRUE(WaitUntil([&] { return ProcessState(child) == 0 || ProcessState(child) == 'Z'; }));
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
    CloseHandle(token);
}

// A program started for a logon runs in the logon's control group from its first instruction, also when the
// starting thread impersonates the account (as the server's threads do), and ending the logon's processes ends it.
TEST_F(LogonTest, AProgramStartedForALogonRunsInTheLogonsGroupFromItsStart)
{
    TestAccount account;
    ASSERT_TRUE(account.Made());
    HANDLE token = nullptr;
    ASSERT_EQ(Logon(account.Name(), account.Password(), &token), static_cast<DWORD>(ERROR_SUCCESS));
    const LUID logonId = Information<TOKEN_STATISTICS>(token, TokenStatistics).AuthenticationId;
    if (!TerminateLogonProcesses(logonId) && GetLastError() == ERROR_NOT_SUPPORTED)
    {
        CloseHandle(token);
        GTEST_SKIP() << "this process may make no control groups";
    }
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION started {};
    std::u16string command = u"/bin/sh -c \"cat /proc/self/cgroup; exec sleep 60\"";
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    const BOOL launched = CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                               u"/", &startup, &started);
    EXPECT_TRUE(RevertToSelf());
    CloseHandle(writeEnd);
    ASSERT_TRUE(launched);

    // The unified hierarchy's line names the logon's group, which lies beside this process's own.
    std::string output;
    char buffer[4096];
    DWORD got = 0;
    while (output.find("0::") == std::string::npos || output.find('\n', output.find("0::")) == std::string::npos)
    {
        ASSERT_TRUE(ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) << output;
        output.append(buffer, got);
    }
    const size_t line = output.find("0::");
    const std::string group = output.substr(line, output.find('\n', line) - line);
    const std::string name = "/dravik-logon." + std::to_string(getpid()) + "." +
                             std::to_string(static_cast<long>(logonId.HighPart)) + "." +
                             std::to_string(logonId.LowPart);
    EXPECT_TRUE(group.ends_with(name)) << group;

    EXPECT_TRUE(TerminateLogonProcesses(logonId));
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
    CloseHandle(readEnd);
    CloseHandle(token);
}

TEST(NetworkDrives, NoneAreKnownAndNoneCanBeConnected)
{
    HANDLE enumeration = nullptr;
    ASSERT_EQ(WNetOpenEnumW(RESOURCE_REMEMBERED, RESOURCETYPE_DISK, 0, nullptr, &enumeration),
              static_cast<DWORD>(ERROR_SUCCESS));
    DWORD count = 0xFFFFFFFF, size = 16384;
    std::vector<BYTE> buffer(size);
    EXPECT_EQ(WNetEnumResourceW(enumeration, &count, buffer.data(), &size), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(WNetCloseEnum(enumeration), static_cast<DWORD>(ERROR_SUCCESS));
    NETRESOURCEW share {};
    WCHAR drive[] = u"H:", remote[] = u"\\\\server\\home";
    share.dwType = RESOURCETYPE_DISK;
    share.lpLocalName = drive;
    share.lpRemoteName = remote;
    EXPECT_EQ(WNetAddConnection2W(&share, nullptr, u"someone", 0), static_cast<DWORD>(ERROR_NO_NETWORK));
    EXPECT_EQ(WNetCancelConnection2W(drive, 0, TRUE), static_cast<DWORD>(ERROR_NOT_CONNECTED));
}

// The tests' own accounts: a test process killed before its accounts' destructors ran leaves them behind, with
// their home folders and programs; the next test process that makes one deletes them.
TEST(TestAccount, AnAccountOfATestProcessThatDiedIsDeletedByTheNextOneMade)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "making accounts needs root";
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t maker = fork();
    ASSERT_GE(maker, 0);
    if (maker == 0)
    {
        // Dies with its account made and never deleted, as a killed test process would.
        auto* account = new TestAccount;
        const std::string name = account->Made() ? account->Name() : std::string();
        [[maybe_unused]] const ssize_t written = write(pipe[1], name.data(), name.size());
        _exit(0);
    }
    close(pipe[1]);
    char name[32] = {};
    [[maybe_unused]] const ssize_t taken = read(pipe[0], name, sizeof name - 1);
    close(pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(maker, &status, 0), maker);
    ASSERT_STRNE(name, "");
    ASSERT_NE(getpwnam(name), nullptr);
    const std::string home = getpwnam(name)->pw_dir;

    TestAccount next;
    ASSERT_TRUE(next.Made());
    EXPECT_EQ(getpwnam(name), nullptr);
    struct stat status_of_home;
    EXPECT_NE(stat(home.c_str(), &status_of_home), 0);
}
