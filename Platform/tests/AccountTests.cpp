/*
 * Checks how local users and groups map to SIDs and back, who counts as an administrator, what the
 * LSA calls answer and which identity a new thread starts with. Expected SIDs are put together at
 * run time from Domain() and ComputerName(), because both differ between machines. The
 * administrator test shares one registry value with a second process of this same program, which
 * gets its system root and group name through environment variables. That value has to be removed
 * at the end, since later tests read the same registry. The expectations need a host where nobody
 * and nogroup have id 65534 and users has gid 100.
 */
#include "Accounts.h"
#include "PeerProcess.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Registry.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Winsock.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <grp.h>
#include <string>
#include <vector>

using Platform::SidBytes;
using Platform::SidPtr;

namespace
{
// A failed conversion gives a marker that equals no real SID, so the caller's comparison fails
// with readable text.
std::u16string SidString(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return u"<invalid>";
    std::u16string result(text);
    LocalFree(text);
    return result;
}

std::u16string ComputerName()
{
    WCHAR buffer[MAX_COMPUTERNAME_LENGTH + 1];
    // The size counts characters, including the terminating null.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    EXPECT_TRUE(GetComputerNameW(buffer, &size));
    return buffer;
}

// The outcome of one name lookup. sid and domain are filled only when ok is true, and error means
// something only when it is false.
struct NameLookup
{
    BOOL ok;
    DWORD error;
    std::u16string sid;
    std::u16string domain;
    SID_NAME_USE use;
};

NameLookup ByName(const std::u16string& name)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidLength = sizeof sid;
    WCHAR domain[64];
    DWORD domainLength = 64;
    NameLookup r {};
    r.ok = LookupAccountNameW(nullptr, name.c_str(), sid, &sidLength, domain, &domainLength, &r.use);
    // Fetched straight after the lookup, before the calls inside SidString can replace the
    // thread's last error.
    r.error = GetLastError();
    if (r.ok)
    {
        r.sid = SidString(sid);
        r.domain = domain;
    }
    return r;
}

// Looks a name up and then looks the resulting SID up again, so the answer is the account's
// qualified form: "root" comes back as the computer name, a backslash and "root".
std::u16string ByNameAndBack(const std::u16string& name)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidLength = sizeof sid;
    WCHAR domain[64];
    DWORD domainLength = 64;
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, name.c_str(), sid, &sidLength, domain, &domainLength, &use))
        return u"<none>";
    WCHAR account[64];
    DWORD accountLength = 64;
    // The length is an in-out parameter that the first lookup may have replaced with the length of
    // the name it found; the second needs the full buffer size again.
    domainLength = 64;
    if (!LookupAccountSidW(nullptr, sid, account, &accountLength, domain, &domainLength, &use))
        return u"<none>";
    return std::u16string(domain) + u"\\" + account;
}

std::u16string Number(unsigned value)
{
    const std::string text = std::to_string(value);
    // Copying char by char into UTF-16 is right here because the text holds only ASCII digits.
    return std::u16string(text.begin(), text.end());
}

std::u16string Domain()
{
    return SidString(SidPtr(Platform::Accounts::DomainSid()));
}
}

TEST(Accounts, DomainSidIsMadeOnceAndKeptInTheRegistry)
{
    const std::u16string domain = Domain();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(domain.rfind(u"S-1-5-21-", 0), 0u);
    // S-1-5-21-a-b-c has six dashes: three up to the 21 and one before each of the three
    // machine-specific numbers. An account's SID would have a seventh.
    EXPECT_EQ(std::count(domain.begin(), domain.end(), u'-'), 6);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Dravik\\Accounts", 0, KEY_READ, &key), ERROR_SUCCESS);
    WCHAR stored[128] = {};
    DWORD length = sizeof stored;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"Account Domain SID", nullptr, &type, reinterpret_cast<BYTE*>(stored), &length),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(stored), domain);
    RegCloseKey(key);

    // Through the registry the layer's key is for administrators and SYSTEM; the layer itself reads it in every
    // account's processes, from the hive file that every account may read.
    HANDLE nobody = Platform::KernelObject::MakeHandle(new Platform::Token(65534, 65534, {65534}));
    ASSERT_TRUE(ImpersonateLoggedOnUser(nobody));
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Dravik\\Accounts", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
    // The identity goes back before the remaining checks, so the stat below runs as the process
    // itself.
    RevertToSelf();
    struct stat info {};
    ASSERT_EQ(stat((std::string(std::getenv("DRAVIK_SYSTEM_ROOT")) + "/registry/public.db").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    CloseHandle(nobody);
}

TEST(Accounts, NamesAndSidsFollowTheSchemeBothWays)
{
    const std::u16string domain = Domain();
    const std::u16string computer = ComputerName();
    struct Case
    {
        std::u16string name;
        std::u16string sid;
        std::u16string domain;
        SID_NAME_USE use;
    };
    // A user's last number is 2 * uid + 1000 and a group's is 2 * gid + 1001, so id 65534 gives
    // 132068 for nobody and 132069 for nogroup and the two cannot collide. root is the exception
    // with 500. The other rows cover the three ways to qualify a name, a different letter case,
    // well-known names and the computer name, which stands for the domain itself.
    const Case cases[] = {
        {u"root", domain + u"-500", computer, SidTypeUser},
        {computer + u"\\root", domain + u"-500", computer, SidTypeUser},
        {u"root@" + computer, domain + u"-500", computer, SidTypeUser},
        {u"nobody", domain + u"-" + Number(2 * 65534 + 1000), computer, SidTypeUser},
        {u"nogroup", domain + u"-" + Number(2 * 65534 + 1001), computer, SidTypeAlias},
        {u"NOBODY", domain + u"-" + Number(2 * 65534 + 1000), computer, SidTypeUser},
        {u"Everyone", u"S-1-1-0", u"", SidTypeWellKnownGroup},
        {u"NT AUTHORITY\\SYSTEM", u"S-1-5-18", u"NT AUTHORITY", SidTypeWellKnownGroup},
        {u"Authenticated Users", u"S-1-5-11", u"NT AUTHORITY", SidTypeWellKnownGroup},
        {u"BUILTIN\\Administrators", u"S-1-5-32-544", u"BUILTIN", SidTypeAlias},
        {u"users", u"S-1-5-32-545", u"BUILTIN", SidTypeAlias},
        {computer, domain, computer, SidTypeDomain},
    };
    for (const Case& c : cases)
    {
        const NameLookup r = ByName(c.name);
        // Stops at the first name that does not resolve, since the fields compared below would be
        // empty.
        ASSERT_TRUE(r.ok) << std::string(c.name.begin(), c.name.end());
        EXPECT_EQ(r.sid, c.sid);
        EXPECT_EQ(r.domain, c.domain);
        EXPECT_EQ(r.use, c.use);
    }
    EXPECT_EQ(ByNameAndBack(u"root"), computer + u"\\root");
    EXPECT_EQ(ByNameAndBack(u"nobody"), computer + u"\\nobody");
    EXPECT_EQ(ByNameAndBack(u"NT AUTHORITY\\SYSTEM"), u"NT AUTHORITY\\SYSTEM");

    // A known account name does not help when its domain is a foreign one: root exists, yet
    // OTHERDOMAIN\root must not resolve to it.
    for (const std::u16string& unknown : {std::u16string(u"no-such-account-x"), std::u16string(u"OTHERDOMAIN\\root"),
                                          std::u16string(u"root@corp.example"), std::u16string(u"")})
    {
        const NameLookup r = ByName(unknown);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_NONE_MAPPED));
    }
}

TEST(Accounts, SidsOutsideTheSchemeDoNotMap)
{
    // The first SID has the shape of a local account, but its domain part is not this machine's,
    // so its last number must not be read as a user.
    for (const char16_t* text : {u"S-1-5-21-1-2-3-1000", u"S-1-5-99", u"S-1-16-12288"})
    {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(text, &sid));
        WCHAR name[64];
        DWORD nameLength = 64;
        WCHAR domain[64];
        DWORD domainLength = 64;
        SID_NAME_USE use;
        EXPECT_FALSE(LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
        LocalFree(sid);
    }
}

namespace
{
// Sets the "Administrators Group" setting to group, or removes it when group is empty.
void SetAdministratorsGroup(const std::u16string& group)
{
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise. A failed ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Dravik\\Accounts", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // Deleting expects the value to exist, so an empty group may be passed only after one was set.
    // When setting, the size is in bytes with the terminator: "nogroup" takes (7 + 1) * 2 = 16.
    if (group.empty())
        EXPECT_EQ(RegDeleteValueW(key, u"Administrators Group"), ERROR_SUCCESS);
    else
        EXPECT_EQ(RegSetValueExW(key, u"Administrators Group", 0, REG_SZ, reinterpret_cast<const BYTE*>(group.c_str()),
                                 static_cast<DWORD>((group.size() + 1) * 2)),
                  ERROR_SUCCESS);
    RegCloseKey(key);
}

// The setting as another process writes it: this test program again, on the same system root.
void SetAdministratorsGroupElsewhere(const char* group)
{
    setenv("DRAVIK_PEER_GROUP", group, 1);
    // Waits for the peer to exit, so the new setting is in the registry when this helper returns;
    // the result 0 also shows that the peer's own checks passed.
    EXPECT_EQ(WaitPeer(StartPeer("AccountsPeer.DISABLED_SetsTheAdministratorsGroup")), 0);
    unsetenv("DRAVIK_PEER_GROUP");
}

// Builds a new token for each question, because an existing one would not show whether a changed
// setting is picked up. The user is 65534, so the answer depends on the groups alone.
bool Administrator(gid_t gid, const std::vector<gid_t>& groups)
{
    return Platform::Token(65534, gid, groups).IsAdministrator();
}
}

// The second process of the test below: it runs only when started by it.
TEST(AccountsPeer, DISABLED_SetsTheAdministratorsGroup)
{
    // Has to come before the first registry call, so that the setting lands in the first process's
    // system root.
    setenv("DRAVIK_SYSTEM_ROOT", std::getenv("DRAVIK_PEER_ROOT"), 1);
    const std::string group = std::getenv("DRAVIK_PEER_GROUP");
    SetAdministratorsGroup(std::u16string(group.begin(), group.end()));
}

// Administrators: gid 0 and the group the setting names. The setting is read for each token, so that another
// process's change takes effect at the next one, except inside a lookup scope, which keeps its first answer.
TEST(Accounts, AdministratorsAreGidZeroAndTheConfiguredGroup)
{
    // The primary gid alone is enough; the group list is empty.
    EXPECT_TRUE(Platform::Token(1000, 0, {}).IsAdministrator());
    // The starting point: without the setting, nogroup's members are ordinary, so the later
    // changes can be told apart from it.
    EXPECT_FALSE(Administrator(65534, {65534}));
    SetAdministratorsGroup(u"nogroup");
    // nogroup is only a supplementary group here, the primary one being 100, and membership still
    // counts.
    const Platform::Token member(65534, 100, {100, 65534});
    EXPECT_TRUE(member.IsAdministrator());
    EXPECT_TRUE(member.HasSid(SidPtr(Platform::Accounts::AdministratorsSid())));
    EXPECT_TRUE(Administrator(65534, {65534}));

    SetAdministratorsGroupElsewhere("users");
    // Both directions matter: nogroup loses the right and users gains it, with no call in this
    // process to announce the change.
    EXPECT_FALSE(Administrator(65534, {65534}));
    EXPECT_TRUE(Administrator(100, {100}));
    {
        const Platform::AccountLookupScope lookups;
        // This first check inside the scope fixes the answer "users". The peer's change that
        // follows must stay invisible to the two checks after it.
        EXPECT_TRUE(Administrator(100, {100}));
        SetAdministratorsGroupElsewhere("nogroup");
        EXPECT_TRUE(Administrator(100, {100}));
        EXPECT_FALSE(Administrator(65534, {65534}));
    }
    // With the scope gone, new tokens see what the peer wrote while it was open.
    EXPECT_FALSE(Administrator(100, {100}));
    EXPECT_TRUE(Administrator(65534, {65534}));

    // Later tests in this process take nogroup's members for what they are.
    SetAdministratorsGroup(u"");
    EXPECT_FALSE(Administrator(65534, {65534}));
}

TEST(Lsa, WorkgroupMachineAndAccountDomain)
{
    LSA_OBJECT_ATTRIBUTES attributes {};
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy), STATUS_SUCCESS);
    PVOID buffer = nullptr;
    ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &buffer), STATUS_SUCCESS);
    auto* account = static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(buffer);
    EXPECT_EQ(SidString(account->DomainSid), Domain());
    // Length counts bytes, so half of it is the number of characters; the text is taken by length,
    // not up to a terminator.
    EXPECT_EQ(std::u16string(account->DomainName.Buffer, account->DomainName.Length / 2), ComputerName());
    LsaFreeMemory(buffer);
    ASSERT_EQ(LsaQueryInformationPolicy(policy, PolicyDnsDomainInformation, &buffer), STATUS_SUCCESS);
    // A null domain SID is how this query says that the machine has joined no domain.
    EXPECT_EQ(static_cast<POLICY_DNS_DOMAIN_INFO*>(buffer)->Sid, nullptr);
    LsaFreeMemory(buffer);
    EXPECT_EQ(LsaClose(policy), STATUS_SUCCESS);
}

TEST(Lsa, BatchTranslationsReportPartialResults)
{
    LSA_OBJECT_ATTRIBUTES attributes {};
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_VIEW_LOCAL_INFORMATION, &policy),
              STATUS_SUCCESS);
    // These objects own the bytes that the pointers in sids refer to, so they must live as long as
    // the array is used.
    const SidBytes root = Platform::Accounts::UserSid(0);
    const SidBytes everyone = Platform::Accounts::EveryoneSid();
    PSID unknown = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-21-9-9-9-1234", &unknown));
    // The unknown SID stands in the middle to show that results keep the position of their input.
    PSID sids[] = {SidPtr(root), unknown, SidPtr(everyone)};
    PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
    PLSA_TRANSLATED_NAME names = nullptr;
    ASSERT_EQ(LsaLookupSids(policy, 3, sids, &domains, &names), STATUS_SOME_NOT_MAPPED);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_SOME_NOT_MAPPED), static_cast<ULONG>(ERROR_SOME_NOT_MAPPED));
    EXPECT_EQ(names[0].Use, SidTypeUser);
    EXPECT_EQ(std::u16string(names[0].Name.Buffer, names[0].Name.Length / 2), u"root");
    // Checked before it is used as an index, since a negative value means that no domain belongs
    // to the entry.
    ASSERT_GE(names[0].DomainIndex, 0);
    const LSA_TRUST_INFORMATION& domain = domains->Domains[names[0].DomainIndex];
    EXPECT_EQ(std::u16string(domain.Name.Buffer, domain.Name.Length / 2), ComputerName());
    EXPECT_EQ(names[1].Use, SidTypeUnknown);
    // A SID that maps to nothing comes back as its own string form.
    EXPECT_EQ(std::u16string(names[1].Name.Buffer, names[1].Name.Length / 2), u"S-1-5-21-9-9-9-1234");
    EXPECT_EQ(names[2].Use, SidTypeWellKnownGroup);
    LsaFreeMemory(names);
    LsaFreeMemory(domains);

    PSID only[] = {unknown};
    ASSERT_EQ(LsaLookupSids(policy, 1, only, &domains, &names), STATUS_NONE_MAPPED);
    // Both lists are handed out and must be released even when nothing mapped.
    LsaFreeMemory(names);
    LsaFreeMemory(domains);
    LocalFree(unknown);

    std::u16string texts[] = {u"root", u"no-such-account-x", u"BUILTIN\\Users"};
    LSA_UNICODE_STRING lsaNames[3];
    // Length leaves the terminator out and MaximumLength includes it, both in bytes: "root" gives
    // 8 and 10. The buffers point into texts, which must outlive the call.
    for (int i = 0; i < 3; ++i)
        lsaNames[i] = {static_cast<USHORT>(texts[i].size() * 2), static_cast<USHORT>(texts[i].size() * 2 + 2),
                       texts[i].data()};
    PLSA_TRANSLATED_SID2 translated = nullptr;
    ASSERT_EQ(LsaLookupNames2(policy, 0, 3, lsaNames, &domains, &translated), STATUS_SOME_NOT_MAPPED);
    EXPECT_TRUE(EqualSid(translated[0].Sid, SidPtr(root)));
    EXPECT_EQ(translated[1].Sid, nullptr);
    EXPECT_EQ(translated[1].Use, SidTypeUnknown);
    EXPECT_EQ(SidString(translated[2].Sid), u"S-1-5-32-545");
    LsaFreeMemory(translated);
    LsaFreeMemory(domains);
    LsaClose(policy);
}

namespace
{
DWORD ReportFileIdentity(LPVOID parameter)
{
    // setfsuid with an invalid id changes nothing and answers the current one.
    *static_cast<uid_t*>(parameter) = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    return 0;
}
}

TEST(Accounts, ThreadCreatedWhileImpersonatingStartsAsTheProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the file-system identity needs root";
    HANDLE nobody = Platform::KernelObject::MakeHandle(new Platform::Token(65534, 65534, {65534}));
    ASSERT_TRUE(ImpersonateLoggedOnUser(nobody));
    // A value that is neither root's id nor nobody's, so a thread that never wrote its answer is
    // noticed.
    uid_t seen = 12345;
    HANDLE thread = CreateThread(nullptr, 0, ReportFileIdentity, &seen, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // The thread writes into this function's stack, so seen may be read only after the wait.
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // The creating thread must still be impersonating; otherwise the new thread's identity would
    // prove nothing.
    EXPECT_EQ(static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))), 65534u);
    RevertToSelf();
    CloseHandle(nobody);
    EXPECT_EQ(seen, geteuid());
}
