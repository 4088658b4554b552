/*
 * Translates both ways between Linux users and groups and the SIDs and account names of Windows,
 * and reads the passwd, group and shadow databases that this rests on. Local ids become RIDs under
 * a machine SID that is loaded or created once, while ids and SIDs that Directory recognises go
 * through it before the local arithmetic is tried. Name and SID lookups share one table of
 * well-known accounts. Passwd, group and shadow lookups by name or id pass through a per-thread
 * memory that exists only while an AccountLookupScope is open; without one, they ask the system
 * again.
 */
#include "Accounts.h"
#include "Directory.h"
#include "LayerSettings.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Text.h"
#include "Win32/Winsock.h"

#include <cstring>
#include <grp.h>
#include <map>
#include <mutex>
#include <optional>
#include <openssl/rand.h>
#include <pwd.h>
#include <shadow.h>
#include <string_view>
#include <unistd.h>

namespace Platform
{
// Gives a SID of 8 + 4 x n bytes: authority 5 with {32, 544} takes 16 bytes and reads
// S-1-5-32-544. InitializeSid has to come before the loop, as it writes the header and the
// subauthority count but leaves the subauthority values for the caller to fill.
SidBytes MakeSid(BYTE authority, std::initializer_list<DWORD> subAuthorities)
{
    SidBytes sid(GetSidLengthRequired(static_cast<UCHAR>(subAuthorities.size())));
    // The identifier authority is six bytes with the most significant first, so a value that fits
    // a BYTE goes into the last one.
    SID_IDENTIFIER_AUTHORITY ia {{0, 0, 0, 0, 0, authority}};
    InitializeSid(sid.data(), &ia, static_cast<BYTE>(subAuthorities.size()));
    DWORD i = 0;
    for (DWORD sub : subAuthorities)
        *GetSidSubAuthority(sid.data(), i++) = sub;
    return sid;
}

namespace Accounts
{
namespace
{
constexpr char16_t kAccountsKey[] = u"SYSTEM\\Dravik\\Accounts";

// The answers of the account database that the calling thread's outermost lookup scope has had so far.
struct Answers
{
    // An empty optional records that the database had no such entry, so a miss is remembered as
    // well as a hit. The maps by name and by id are filled separately: an account found by name is
    // still asked for once by id.
    std::map<std::string, std::optional<PasswdEntry>> accountsByName;
    std::map<uid_t, std::optional<PasswdEntry>> accountsById;
    std::map<std::string, ShadowState> shadows;
    std::map<std::pair<std::string, gid_t>, std::vector<gid_t>> groupLists;
    std::map<std::string, std::optional<gid_t>> groupIds;
    std::map<gid_t, std::optional<std::string>> groupNames;
    std::optional<std::u16string> administratorsGroup;
};
// Null outside a scope. Each thread has its own pointer, so the maps need no lock, and one
// thread's answers are not seen by another.
thread_local Answers* t_answers = nullptr;

// The answer to a question of the database: inside a scope the one it had before, else ask()'s, which the scope
// keeps when keep() says it is an answer.
template <typename Key, typename Answer, typename Ask, typename Keep = bool (*)(const Answer&)>
Answer Remembered(std::map<Key, Answer> Answers::*asked, const Key& key, Ask ask,
                  Keep keep = [](const Answer&) { return true; })
{
    if (t_answers == nullptr)
        return ask();
    // The pointer to member picks which map of Answers to use, so one function serves questions
    // with different key and answer types. Answers are returned by value, so what a caller holds
    // stays valid after the scope has deleted the maps.
    std::map<Key, Answer>& answers = t_answers->*asked;
    if (const auto it = answers.find(key); it != answers.end())
        return it->second;
    Answer answer = ask();
    if (keep(answer))
        answers.emplace(key, answer);
    return answer;
}

// The converted string is allocated by the call and has to be released with LocalFree, so it is
// copied first. A SID that cannot be converted gives an empty string.
std::u16string SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return {};
    std::u16string result(text);
    LocalFree(text);
    return result;
}

// The reverse of SidText: copies the SID into a vector and releases the system's allocation. Empty
// bytes mean that the text was not a SID, which DomainSid relies on to notice an unusable setting.
SidBytes SidFromText(const std::u16string& text)
{
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid))
        return {};
    SidBytes bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return bytes;
}

// Four subauthorities, the fixed 21 and three random 32-bit numbers, make a SID of 24 bytes.
// DomainPlus adds a fifth to name an account.
SidBytes NewDomainSid()
{
    DWORD parts[3] = {};
    RAND_bytes(reinterpret_cast<unsigned char*>(parts), sizeof parts);
    return MakeSid(5, {SECURITY_NT_NON_UNIQUE, parts[0], parts[1], parts[2]});
}

// Appends the RID to the domain SID as one more subauthority. With the usual four, the 24 bytes
// are copied into a buffer of 28 and the RID goes to index 4.
SidBytes DomainPlus(DWORD rid)
{
    const SidBytes& domain = DomainSid();
    const BYTE count = *GetSidSubAuthorityCount(SidPtr(domain));
    SidBytes sid(GetSidLengthRequired(static_cast<UCHAR>(count + 1)));
    std::copy(domain.begin(), domain.end(), sid.begin());
    // Byte 1 of a SID is its subauthority count. The copy brought over the domain's own count, so
    // it is raised by one to make the new last subauthority part of the SID.
    sid[1] = static_cast<BYTE>(count + 1);
    *GetSidSubAuthority(sid.data(), count) = rid;
    return sid;
}

// The domain-relative RID of a SID of the account domain, or false.
bool DomainRid(PSID sid, DWORD& rid)
{
    const SidBytes& domain = DomainSid();
    const DWORD length = GetLengthSid(sid);
    // An account's SID is the domain's plus one 4-byte subauthority. The comparison starts at byte
    // 2 because byte 1, the count, differs by design (5 against 4); from there the identifier
    // authority and all the domain's subauthorities must match. Callers check IsValidSid first,
    // since the length is taken from the SID itself.
    if (length != domain.size() + 4 || std::memcmp(domain.data() + 2, static_cast<BYTE*>(sid) + 2, domain.size() - 2) != 0)
        return false;
    const BYTE count = *GetSidSubAuthorityCount(sid);
    if (count != domain[1] + 1)
        return false;
    rid = *GetSidSubAuthority(sid, count - 1u);
    return true;
}

// One fixed account: the parts MakeSid needs to build its SID, and the name, domain and kind that
// both lookups report for it.
struct WellKnown
{
    BYTE authority;
    std::initializer_list<DWORD> subs;
    const char16_t* name;
    const char16_t* domain;
    SID_NAME_USE use;
};

// FindByName searches this table by name before it looks at Linux accounts, and FindBySid searches
// it by SID, so an entry added here takes effect in both directions and hides a Linux account of
// the same name from a bare lookup.
const WellKnown kWellKnown[] = {
    {1, {0}, u"Everyone", u"", SidTypeWellKnownGroup},
    {2, {0}, u"LOCAL", u"", SidTypeWellKnownGroup},
    {3, {0}, u"CREATOR OWNER", u"", SidTypeWellKnownGroup},
    {3, {1}, u"CREATOR GROUP", u"", SidTypeWellKnownGroup},
    {5, {2}, u"NETWORK", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {3}, u"BATCH", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {4}, u"INTERACTIVE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {6}, u"SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {7}, u"ANONYMOUS LOGON", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {11}, u"Authenticated Users", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {14}, u"REMOTE INTERACTIVE LOGON", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {18}, u"SYSTEM", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {19}, u"LOCAL SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {20}, u"NETWORK SERVICE", u"NT AUTHORITY", SidTypeWellKnownGroup},
    {5, {32}, u"BUILTIN", u"BUILTIN", SidTypeDomain},
    {5, {32, 544}, u"Administrators", u"BUILTIN", SidTypeAlias},
    {5, {32, 545}, u"Users", u"BUILTIN", SidTypeAlias},
};

bool SameText(std::u16string_view a, std::u16string_view b)
{
    return Utf16CompareNoCase(a, b) == 0;
}

// Leaves name untouched when the uid has no account; FindPasswd supplies the remembered answer
// inside a scope.
bool UserName(uid_t uid, std::string& name)
{
    PasswdEntry entry;
    if (!FindPasswd(uid, entry))
        return false;
    name = entry.name;
    return true;
}

bool GroupName(gid_t gid, std::string& name)
{
    // getgrgid_r places the strings of the entry in the buffer, so the name is copied into a
    // string of its own before the lambda ends and the buffer goes.
    const std::optional<std::string> found = Remembered(&Answers::groupNames, gid, [gid]() -> std::optional<std::string> {
        std::vector<char> buffer(65536);
        group entry {};
        group* found = nullptr;
        if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return std::nullopt;
        return std::string(found->gr_name);
    });
    if (!found)
        return false;
    name = *found;
    return true;
}

bool UserId(const std::string& name, uid_t& uid)
{
    PasswdEntry entry;
    if (!FindPasswd(name, entry))
        return false;
    uid = entry.uid;
    return true;
}

bool GroupId(const std::string& name, gid_t& gid)
{
    // A gid is a plain number, so unlike the name in GroupName it does not depend on the buffer
    // once returned. A failed call and an unknown group both give an empty optional.
    const std::optional<gid_t> found = Remembered(&Answers::groupIds, name, [&name]() -> std::optional<gid_t> {
        std::vector<char> buffer(65536);
        group entry {};
        group* found = nullptr;
        if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return std::nullopt;
        return found->gr_gid;
    });
    if (!found)
        return false;
    gid = *found;
    return true;
}

// Linux account names are case-sensitive; Windows names are not, so a name that does not match as typed is
// tried in lower case, the usual spelling of Linux accounts.
template <typename Find, typename Id>
bool FindLinux(std::u16string_view name, Find find, Id& id)
{
    const std::string utf8 = Utf16ToUtf8(name);
    if (find(utf8, id))
        return true;
    // "Bob" is tried as "Bob" and then as "bob"; a name already in lower case is not asked for a
    // second time. As the match may differ in case from what was typed, callers read the real name
    // back by id.
    std::u16string lower(name);
    CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    return lower != name && find(Utf16ToUtf8(lower), id);
}
}

namespace
{
// Turns the result of a getpw*_r call into an entry that owns its strings. The passwd record
// points into the caller's buffer, so this has to run while that buffer is alive. A missing home
// becomes "/", and a missing or empty shell "/bin/sh".
std::optional<PasswdEntry> Copy(int status, const passwd* found)
{
    if (status != 0 || found == nullptr)
        return std::nullopt;
    PasswdEntry entry;
    entry.name = found->pw_name;
    entry.uid = found->pw_uid;
    entry.gid = found->pw_gid;
    entry.gecos = found->pw_gecos != nullptr ? found->pw_gecos : "";
    entry.home = found->pw_dir != nullptr ? found->pw_dir : "/";
    entry.shell = found->pw_shell != nullptr && *found->pw_shell != 0 ? found->pw_shell : "/bin/sh";
    return entry;
}

// Unpacks a remembered answer into the caller's entry, which keeps its old contents when there is
// none.
bool Found(const std::optional<PasswdEntry>& found, PasswdEntry& entry)
{
    if (!found)
        return false;
    entry = *found;
    return true;
}

// Reduces a shadow record to flags, so that the hash itself does not leave this function. A hash
// "$6$..." sets hashed; the same hash behind "!" sets disabled instead; "*" alone or an empty
// field sets neither.
ShadowState AskShadow(const std::string& name)
{
    ShadowState state;
    spwd record;
    spwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getspnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return state;
    state.found = true;
    const char* hash = record.sp_pwdp != nullptr ? record.sp_pwdp : "";
    state.disabled = (hash[0] == '!' && hash[1] != 0) || record.sp_expire == 0 || record.sp_expire == 1;
    state.hashed = hash[0] != 0 && hash[0] != '*' && hash[0] != '!';
    state.changeForced = record.sp_lstchg == 0;
    state.expireDay = record.sp_expire;
    // The hash pointer refers into this buffer, so the wipe comes after the flags have been worked
    // out. explicit_bzero is used because a plain memset before the buffer's release could be
    // optimised away.
    explicit_bzero(buffer.data(), buffer.size());
    return state;
}
}

// Walks the whole shadow database once and counts the hashes of each method. The result of the
// first call is kept for the life of the process, and the initialisation of a local static lets
// concurrent callers wait for that one walk.
const std::string& CommonHashSetting()
{
    static const std::string setting = [] {
        // The method is the text between the first two '$'; the setting is the hash up to its last '$'.
        std::map<std::string, std::pair<int, std::string>> methods;
        std::vector<char> buffer(16384);
        spwd record;
        spwd* found = nullptr;
        setspent();
        while (getspent_r(&record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        {
            const std::string_view hash(record.sp_pwdp != nullptr ? record.sp_pwdp : "");
            const size_t end = hash.rfind('$');
            // Passes over entries that are no "$method$...$hash" text: empty, locked or starred
            // ones, and those whose only '$' is the first character.
            if (hash.size() < 2 || hash[0] != '$' || end == 0 || end == std::string_view::npos)
                continue;
            // For "$6$salt$hash" the key is "$6" and the setting "$6$salt". The first account seen
            // with a method supplies its setting; later ones only raise the count.
            auto& method = methods[std::string(hash.substr(0, hash.find('$', 1)))];
            if (method.first++ == 0)
                method.second = std::string(hash.substr(0, end));
        }
        endspent();
        explicit_bzero(buffer.data(), buffer.size());
        std::string common;
        int most = 0;
        // The strict comparison means that on a tie the method whose key sorts first in the map
        // wins.
        for (const auto& [name, method] : methods)
            if (method.first > most)
            {
                most = method.first;
                common = method.second;
            }
        return common;
    }();
    return setting;
}

ShadowState ReadShadow(const std::string& name)
{
    // Only an entry that was found is taken again: a read refused to an impersonating thread is no answer.
    return Remembered(&Answers::shadows, name, [&name] { return AskShadow(name); },
                      [](const ShadowState& state) { return state.found; });
}

bool FindPasswd(uid_t uid, PasswdEntry& entry)
{
    // getpwuid_r reports an unknown uid with status 0 and a null result, which Copy treats the
    // same as an error, so both end as "no account".
    return Found(Remembered(&Answers::accountsById, uid, [uid] {
                     std::vector<char> buffer(16384);
                     passwd record {};
                     passwd* found = nullptr;
                     const int status = getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found);
                     return Copy(status, found);
                 }),
                 entry);
}

bool FindPasswd(const std::string& name, PasswdEntry& entry)
{
    return Found(Remembered(&Answers::accountsByName, name, [&name] {
                     std::vector<char> buffer(16384);
                     passwd record {};
                     passwd* found = nullptr;
                     const int status = getpwnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found);
                     return Copy(status, found);
                 }),
                 entry);
}

// The primary gid is part of the key because getgrouplist includes it in its result: the same name
// asked with another primary group is a different question.
std::vector<gid_t> GroupList(const std::string& name, gid_t primary)
{
    return Remembered(&Answers::groupLists, std::make_pair(name, primary), [&name, primary] {
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        // When the array is too small, getgrouplist returns -1 and sets count to the number
        // needed. An account in 100 groups fails at 64, the array grows to 100 and the second call
        // fills it. The last resize cuts the array to the number really written.
        if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0)
        {
            groups.resize(static_cast<size_t>(count));
            getgrouplist(name.c_str(), primary, groups.data(), &count);
        }
        groups.resize(static_cast<size_t>(count));
        return groups;
    });
}
}

// Only the outermost scope on a thread creates the answers; a nested one finds the pointer set and
// joins in. A function can therefore open a scope without knowing whether its caller already has.
AccountLookupScope::AccountLookupScope() : m_outermost(Accounts::t_answers == nullptr)
{
    if (m_outermost)
        Accounts::t_answers = new Accounts::Answers;
}

// A nested scope leaves the answers for the outer one. The pointer is thread-local, so a scope has
// to end on the thread that opened it, and it must be reset here because Remembered takes any
// non-null pointer for an open scope.
AccountLookupScope::~AccountLookupScope()
{
    if (!m_outermost)
        return;
    delete Accounts::t_answers;
    Accounts::t_answers = nullptr;
}

namespace Accounts
{
// Every local account SID is built on this value, so it is fixed for the process on first use.
// GetOrCreateLayerSetting is given a generator for a new SID; text that does not parse as a SID is
// replaced by a fresh random one in memory.
const SidBytes& DomainSid()
{
    static const SidBytes sid = [] {
        const std::u16string text =
            GetOrCreateLayerSetting(kAccountsKey, u"Account Domain SID", [] { return SidText(SidPtr(NewDomainSid())); });
        SidBytes parsed = SidFromText(text);
        return parsed.empty() ? NewDomainSid() : parsed;
    }();
    return sid;
}

const std::u16string& DomainName()
{
    static const std::u16string name = [] {
        // The size passed counts the terminating null. The buffer starts zeroed, so it is a
        // terminated string even if the call writes nothing.
        WCHAR buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
        DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
        GetComputerNameW(buffer, &size);
        return std::u16string(buffer);
    }();
    return name;
}

// Even RIDs are users and odd ones groups, so uid 1000 (RID 3000) and gid 1000 (RID 3001) never
// share a SID. Root skips the directory and gets RID 500. UidOfSid and FindBySid undo this
// arithmetic, so the three have to change together.
SidBytes UserSid(uid_t uid)
{
    if (SidBytes member; uid != 0 && Directory::SidOfId(uid, member))
        return member;
    return DomainPlus(uid == 0 ? DOMAIN_USER_RID_ADMIN : 2u * uid + 1000u);
}

// Here gid 0 has no special RID: it becomes 1001 by the same formula, and GidOfSid turns 1001 back
// into 0.
SidBytes GroupSid(gid_t gid)
{
    if (SidBytes member; gid != 0 && Directory::SidOfId(gid, member))
        return member;
    return DomainPlus(2u * gid + 1001u);
}

SidBytes LocalSystemSid()
{
    return MakeSid(5, {SECURITY_LOCAL_SYSTEM_RID});
}

SidBytes EveryoneSid()
{
    return MakeSid(1, {SECURITY_WORLD_RID});
}

SidBytes AuthenticatedUsersSid()
{
    return MakeSid(5, {SECURITY_AUTHENTICATED_USER_RID});
}

SidBytes AdministratorsSid()
{
    return MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}

SidBytes UsersSid()
{
    return MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
}

namespace
{
// The group the "Administrators Group" setting names, read from the registry once in a lookup scope: a logon
// builds more than one token of its account.
std::u16string AdministratorsGroup()
{
    // An optional is used so that a setting that was read and is empty still counts as read, and
    // the registry is not asked again in the same scope.
    if (t_answers != nullptr && t_answers->administratorsGroup)
        return *t_answers->administratorsGroup;
    std::u16string group = GetOrCreateLayerSetting(kAccountsKey, u"Administrators Group", [] {
        return std::u16string(u"sudo");
    });
    if (t_answers != nullptr)
        t_answers->administratorsGroup = group;
    return group;
}
}

bool IsAdministrator(gid_t primary, const std::vector<gid_t>& groups)
{
    // A primary group of 0 decides the matter without reading the setting or the group database.
    if (primary == 0)
        return true;
    const std::u16string adminGroup = AdministratorsGroup();
    gid_t adminGid;
    if (adminGroup.empty() || !GroupId(Utf16ToUtf8(adminGroup), adminGid))
        return false;
    for (gid_t g : groups)
        if (g == 0 || g == adminGid)
            return true;
    // The primary group is compared on its own, so the answer does not depend on the caller having
    // put it into the list.
    return primary == adminGid;
}

namespace
{
// A domain account's name without the domain NSS puts before ("DOMAIN\\name") or after ("name@domain") it.
std::string BareName(const std::string& name)
{
    if (const size_t slash = name.find('\\'); slash != std::string::npos)
        return name.substr(slash + 1);
    return name.substr(0, name.find('@'));
}

// A domain account as NSS has it, named "DOMAIN\\name" or "name@dns.domain" (winbind's and sssd's forms), with an
// id in the domain's range. A domain's names are not case-sensitive, and both give them with the account's part in
// lower case (winbind keeps the flat name in capitals), so a name is also tried so.
bool FindDomainAccount(const Directory::Membership& membership, std::u16string_view user, Account& account)
{
    std::u16string lower(user);
    CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    // For user "Alice" in "CORP" the order is "CORP\Alice", "CORP\alice" and then "Alice@" with
    // the DNS name. FindLinux also tries each one entirely in lower case, which covers
    // "corp\alice"; the second entry is needed for the mixed form with the flat name still in
    // capitals.
    const std::vector<std::u16string> names = {membership.flatName + u"\\" + std::u16string(user),
                                               membership.flatName + u"\\" + lower,
                                               std::u16string(user) + u"@" + membership.dnsName};
    for (const std::u16string& name : names)
    {
        uid_t uid;
        gid_t gid;
        SidBytes sid;
        // Finding the name is not enough: Directory must also have a SID for the id. Otherwise the
        // search goes on to a group of that name and then to the next spelling.
        if (FindLinux(name, UserId, uid) && Directory::SidOfId(uid, sid))
        {
            std::string real;
            UserName(uid, real);
            account = {sid, Utf8ToUtf16(BareName(real)), membership.flatName, SidTypeUser};
            return true;
        }
        if (FindLinux(name, GroupId, gid) && Directory::SidOfId(gid, sid))
        {
            std::string real;
            GroupName(gid, real);
            account = {sid, Utf8ToUtf16(BareName(real)), membership.flatName, SidTypeGroup};
            return true;
        }
    }
    return false;
}
}

// Splits off the domain and tries the sources in a fixed order: well-known accounts, the joined
// domain, the machine's own name, local users, local groups. The first match wins, so a bare name
// shared by a user and a group means the user. A backslash takes precedence over "@": in
// "HOST\a@b" the user is "a@b".
bool FindByName(std::u16string_view name, Account& account)
{
    std::u16string_view domain;
    std::u16string_view user = name;
    bool qualified = false;
    if (const size_t slash = name.find(u'\\'); slash != std::u16string_view::npos)
    {
        domain = name.substr(0, slash);
        user = name.substr(slash + 1);
        qualified = true;
    }
    else if (const size_t at = name.find(u'@'); at != std::u16string_view::npos)
    {
        user = name.substr(0, at);
        domain = name.substr(at + 1);
        qualified = true;
    }
    if (user.empty())
        return false;
    for (const WellKnown& w : kWellKnown)
        if (SameText(user, w.name) && (!qualified || SameText(domain, w.domain)))
        {
            account = {MakeSid(w.authority, w.subs), w.name, w.domain, w.use};
            return true;
        }
    // Only a qualified name reaches the joined domain; a bare one is looked up as local. Once the
    // domain is recognised its answer is final, and a miss does not fall back to a local account
    // of the same name.
    if (Directory::Membership membership; qualified && Directory::Joined(membership) &&
                                           Directory::IsDomainName(membership, domain))
        return FindDomainAccount(membership, user, account);
    // What is left can only be local, so any domain other than the machine's own name is refused.
    if (qualified && !SameText(domain, DomainName()))
        return false;
    if (SameText(user, DomainName()))
    {
        account = {DomainSid(), DomainName(), DomainName(), SidTypeDomain};
        return true;
    }
    uid_t uid;
    if (FindLinux(user, UserId, uid))
    {
        std::string real;
        // Reads the name back by id so that the account carries the spelling of the database and
        // not the one the caller typed.
        UserName(uid, real);
        account = {UserSid(uid), Utf8ToUtf16(real), DomainName(), SidTypeUser};
        return true;
    }
    gid_t gid;
    if (FindLinux(user, GroupId, gid))
    {
        std::string real;
        GroupName(gid, real);
        account = {GroupSid(gid), Utf8ToUtf16(real), DomainName(), SidTypeAlias};
        return true;
    }
    return false;
}

// The reverse of FindByName. A SID that Directory maps to an id is settled first; then come the
// well-known SIDs, the machine's domain SID itself, and last the RIDs under it. The id has to
// exist as a user or group now: a well-formed SID whose account is gone gives false.
bool FindBySid(PSID sid, Account& account)
{
    if (!IsValidSid(sid))
        return false;
    if (DWORD id; Directory::IdOfSid(sid, id))
    {
        Directory::Membership membership;
        Directory::Joined(membership);
        const SidBytes bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
        std::string name;
        // The id alone does not say whether it is a user's or a group's, so it is tried as a user
        // first and as a group after that.
        if (UserName(id, name))
            account = {bytes, Utf8ToUtf16(BareName(name)), membership.flatName, SidTypeUser};
        else if (GroupName(id, name))
            account = {bytes, Utf8ToUtf16(BareName(name)), membership.flatName, SidTypeGroup};
        else
            return false;
        return true;
    }
    for (const WellKnown& w : kWellKnown)
    {
        const SidBytes known = MakeSid(w.authority, w.subs);
        if (EqualSid(SidPtr(known), sid))
        {
            account = {known, w.name, w.domain, w.use};
            return true;
        }
    }
    const SidBytes bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    if (EqualSid(SidPtr(DomainSid()), sid))
    {
        account = {bytes, DomainName(), DomainName(), SidTypeDomain};
        return true;
    }
    DWORD rid;
    if (!DomainRid(sid, rid))
        return false;
    std::string name;
    if (rid == DOMAIN_USER_RID_ADMIN && UserName(0, name))
    {
        account = {bytes, Utf8ToUtf16(name), DomainName(), SidTypeUser};
        return true;
    }
    // RIDs below 1000 do not come from the uid and gid formulas, and refusing them also keeps the
    // unsigned subtractions below from wrapping round.
    if (rid < 1000)
        return false;
    // An even RID is a user: 3000 gives uid (3000 - 1000) / 2 = 1000. An odd one is a group: 3001
    // gives gid (3001 - 1001) / 2 = 1000.
    if ((rid & 1) == 0)
    {
        const uid_t uid = (rid - 1000) / 2;
        // uid 0 is named by RID 500 only.
        if (uid == 0 || !UserName(uid, name))
            return false;
        account = {bytes, Utf8ToUtf16(name), DomainName(), SidTypeUser};
        return true;
    }
    if (!GroupName((rid - 1001) / 2, name))
        return false;
    account = {bytes, Utf8ToUtf16(name), DomainName(), SidTypeAlias};
    return true;
}

namespace
{
// The two SIDs that stand for uid 0 as well as gid 0. UidOfSid and GidOfSid share this test so
// that both treat them alike.
bool IsRootLike(PSID sid)
{
    return EqualSid(sid, SidPtr(LocalSystemSid())) || EqualSid(sid, SidPtr(AdministratorsSid()));
}
}

// Pure arithmetic after the directory has been asked: unlike FindBySid it does not check that an
// account with the resulting uid exists.
bool UidOfSid(PSID sid, uid_t& uid)
{
    DWORD rid;
    if (!IsValidSid(sid))
        return false;
    if (DWORD id; Directory::IdOfSid(sid, id))
    {
        uid = id;
        return true;
    }
    if (IsRootLike(sid) || (DomainRid(sid, rid) && rid == DOMAIN_USER_RID_ADMIN))
    {
        uid = 0;
        return true;
    }
    if (!DomainRid(sid, rid) || rid < 1000 || (rid & 1) != 0)
        return false;
    uid = (rid - 1000) / 2;
    // RID 1000 would give uid 0, but UserSid writes root as RID 500, so that second spelling is
    // refused. uid has already been set to 0 by then, so a caller has to go by the result.
    return uid != 0;
}

bool GidOfSid(PSID sid, gid_t& gid)
{
    DWORD rid;
    if (!IsValidSid(sid))
        return false;
    if (DWORD id; Directory::IdOfSid(sid, id))
    {
        gid = id;
        return true;
    }
    if (IsRootLike(sid))
    {
        gid = 0;
        return true;
    }
    // Group RIDs are odd and start at 1001, which is gid 0; an even RID belongs to a user and is
    // refused. RID 1201 gives gid (1201 - 1001) / 2 = 100.
    if (!DomainRid(sid, rid) || rid < 1001 || (rid & 1) == 0)
        return false;
    gid = (rid - 1001) / 2;
    return true;
}
}
}
