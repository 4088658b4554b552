// Tokens, impersonation, privileges and the access check.

#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Process.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform
{
namespace
{
struct PrivilegeName
{
    const char16_t* name;
    DWORD luid;
    // What the privilege lets its holder do, as LookupPrivilegeDisplayNameW tells a person.
    const char16_t* displayName;
};

// The privileges with their Windows LUIDs.
const PrivilegeName kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2, u"Create a token object"},
    {u"SeAssignPrimaryTokenPrivilege", 3, u"Replace a process level token"},
    {u"SeLockMemoryPrivilege", 4, u"Lock pages in memory"},
    {u"SeIncreaseQuotaPrivilege", 5, u"Adjust memory quotas for a process"},
    {u"SeTcbPrivilege", 7, u"Act as part of the operating system"},
    {u"SeSecurityPrivilege", 8, u"Manage auditing and security log"},
    {u"SeTakeOwnershipPrivilege", 9, u"Take ownership of files or other objects"},
    {u"SeLoadDriverPrivilege", 10, u"Load and unload device drivers"},
    {u"SeSystemProfilePrivilege", 11, u"Profile system performance"},
    {u"SeSystemtimePrivilege", 12, u"Change the system time"},
    {u"SeProfileSingleProcessPrivilege", 13, u"Profile single process"},
    {u"SeIncreaseBasePriorityPrivilege", 14, u"Increase scheduling priority"},
    {u"SeCreatePagefilePrivilege", 15, u"Create a pagefile"},
    {u"SeCreatePermanentPrivilege", 16, u"Create permanent shared objects"},
    {u"SeBackupPrivilege", 17, u"Back up files and directories"},
    {u"SeRestorePrivilege", 18, u"Restore files and directories"},
    {u"SeShutdownPrivilege", 19, u"Shut down the system"},
    {u"SeDebugPrivilege", 20, u"Debug programs"},
    {u"SeAuditPrivilege", 21, u"Generate security audits"},
    {u"SeSystemEnvironmentPrivilege", 22, u"Modify firmware environment values"},
    {u"SeChangeNotifyPrivilege", 23, u"Bypass traverse checking"},
    {u"SeManageVolumePrivilege", 28, u"Perform volume maintenance tasks"},
    {u"SeImpersonatePrivilege", 29, u"Impersonate a client after authentication"},
    {u"SeCreateGlobalPrivilege", 30, u"Create global objects"},
};
constexpr DWORD kSeChangeNotify = 23;
constexpr DWORD kSeSecurity = 8;

bool EnabledByDefaultForSystem(DWORD luid)
{
    return luid == 7 || luid == 21 || luid == 23 || luid == 29 || luid == 30 || luid == 4 || luid == 16;
}

thread_local Token* t_threadToken = nullptr;
std::atomic<bool> g_impersonated {false};

std::vector<gid_t> CurrentGroups()
{
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? count : 0);
    if (count > 0)
        groups.resize(getgroups(count, groups.data()));
    return groups;
}

// The process's own file-system identity, taken before the first thread impersonates anybody: a thread created
// while its creator impersonates inherits the creator's file-system identity and must be able to drop it. The
// process's effective ids never change (only the children it starts take other ones).
struct OwnFileIdentity
{
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};
const OwnFileIdentity& OwnIdentity()
{
    static const OwnFileIdentity identity {geteuid(), getegid(), CurrentGroups()};
    return identity;
}

bool SetThreadGroups(const std::vector<gid_t>& groups)
{
    return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

void RestoreThreadFileIdentity();

bool HasThreadGroups(std::vector<gid_t> groups)
{
    std::vector<gid_t> current = CurrentGroups();
    std::sort(groups.begin(), groups.end());
    std::sort(current.begin(), current.end());
    return groups == current;
}

// The last user and group ids this thread was seen to take on. Whether an id can be taken depends only on the
// process's own ids and capabilities, which never change while it runs (the children it forks take other ids
// only to start a program at once), and on the ids' mapping in its user namespace, written once: once taken, a
// pair is taken again without reading the ids back, two system calls fewer on each impersonation of the same
// account (one per file a client opens).
thread_local uid_t t_takenUid = static_cast<uid_t>(-1);
thread_local gid_t t_takenGid = static_cast<gid_t>(-1);

// Puts a file-system identity on the calling thread only. A process without the rights to change its ids (a
// service whose capabilities were taken away) keeps its own: false then, and the thread's identity as it was.
bool SetThreadFileIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    const bool grouped = SetThreadGroups(groups) || HasThreadGroups(groups);
    setfsgid(gid);
    setfsuid(uid);
    bool taken = uid == t_takenUid && gid == t_takenGid;
    if (!taken)
    {
        // Either call with an id that cannot be set answers the id in force.
        taken = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid &&
                static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
        if (taken)
        {
            t_takenUid = uid;
            t_takenGid = gid;
        }
    }
    if (grouped && taken)
        return true;
    RestoreThreadFileIdentity();
    return false;
}

void RestoreThreadFileIdentity()
{
    const OwnFileIdentity& own = OwnIdentity();
    setfsuid(own.uid);
    setfsgid(own.gid);
    SetThreadGroups(own.groups);
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

struct TokenHandleCheck
{
    explicit TokenHandleCheck(HANDLE handle) : token(KernelObject::FromHandleAs<Token>(handle)) {}
    ObjectRef<Token> token;
};
}

LUID NewLocallyUniqueId()
{
    // Above the ids Windows reserves for its own logons (SYSTEM_LUID and its neighbours).
    static std::atomic<ULONGLONG> next {0x10000};
    const ULONGLONG id = next.fetch_add(1);
    return LUID {static_cast<DWORD>(id), static_cast<LONG>(id >> 32)};
}

Token::Token(uid_t uid, gid_t gid, std::vector<gid_t> groups, bool localSystem, const std::vector<SidBytes>& extraSids)
    : m_uid(uid), m_gid(gid), m_groups(std::move(groups)), m_tokenId(NewLocallyUniqueId())
{
    m_admin = uid == 0 || Accounts::IsAdministrator(gid, m_groups);
    m_user = localSystem ? Accounts::LocalSystemSid() : Accounts::UserSid(uid);
    m_primaryGroup = Accounts::GroupSid(gid);
    constexpr DWORD enabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    m_sids.push_back({m_primaryGroup, enabled});
    for (gid_t g : m_groups)
        if (g != gid)
            m_sids.push_back({Accounts::GroupSid(g), enabled});
    m_sids.push_back({Accounts::EveryoneSid(), enabled});
    m_sids.push_back({Accounts::AuthenticatedUsersSid(), enabled});
    m_sids.push_back({Accounts::UsersSid(), enabled});
    if (m_admin)
        m_sids.push_back({Accounts::AdministratorsSid(), enabled | SE_GROUP_OWNER});
    for (const SidBytes& sid : extraSids)
        m_sids.push_back({sid, enabled});
    for (const PrivilegeName& p : kPrivileges)
    {
        if (uid == 0)
            m_privileges.push_back({{p.luid, 0}, EnabledByDefaultForSystem(p.luid)
                                                      ? SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT
                                                      : 0u});
        else if (p.luid == kSeChangeNotify)
            m_privileges.push_back({{p.luid, 0}, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT});
    }
}

Token::Token(const Token& other)
    : KernelObject(), m_uid(other.m_uid), m_gid(other.m_gid), m_groups(other.m_groups), m_admin(other.m_admin),
      m_user(other.m_user), m_primaryGroup(other.m_primaryGroup), m_sids(other.m_sids),
      m_privileges(other.Privileges()), m_tokenId(NewLocallyUniqueId()), m_logonId(other.m_logonId),
      m_source(other.m_source), m_logon(other.m_logon), m_directoryCredential(other.m_directoryCredential),
      m_type(other.m_type), m_level(other.m_level)
{
}

void Token::SetLogon(LUID logonId, const TOKEN_SOURCE& source, std::shared_ptr<PamLogon> logon)
{
    // A logon's tokens carry its logon SID, S-1-5-5-<high>-<low>; the logon of the system has none.
    std::erase_if(m_sids, [](const TokenGroup& group) { return (group.attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID; });
    if (logonId.LowPart != 0x3e7 || logonId.HighPart != 0)
        m_sids.push_back({MakeSid(5, {SECURITY_LOGON_IDS_RID, static_cast<DWORD>(logonId.HighPart), logonId.LowPart}),
                          SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_LOGON_ID});
    m_logonId = logonId;
    m_source = source;
    m_logon = std::move(logon);
}

void Token::SetType(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level)
{
    m_type = type;
    m_level = level;
}

bool Token::HasSid(PSID sid) const
{
    if (EqualSid(SidPtr(m_user), sid))
        return true;
    for (const TokenGroup& group : m_sids)
        if ((group.attributes & SE_GROUP_ENABLED) != 0 && EqualSid(SidPtr(group.sid), sid))
            return true;
    return false;
}

bool Token::PrivilegeEnabled(DWORD luid) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const LUID_AND_ATTRIBUTES& p : m_privileges)
        if (p.Luid.LowPart == luid)
            return (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    return false;
}

std::vector<TokenGroup> Token::GroupList() const
{
    return m_sids;
}

std::vector<LUID_AND_ATTRIBUTES> Token::Privileges() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_privileges;
}

bool Token::AdjustPrivilege(DWORD luid, DWORD attributes, DWORD& previous)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_privileges.begin(); it != m_privileges.end(); ++it)
        if (it->Luid.LowPart == luid)
        {
            previous = it->Attributes;
            if ((attributes & SE_PRIVILEGE_REMOVED) != 0)
                m_privileges.erase(it);
            else if ((attributes & SE_PRIVILEGE_ENABLED) != 0)
                it->Attributes |= SE_PRIVILEGE_ENABLED;
            else
                it->Attributes &= ~SE_PRIVILEGE_ENABLED;
            return true;
        }
    return false;
}

namespace
{
LUID LogonOfProcess(pid_t pid);
}

Token* ProcessToken()
{
    static Token* const token = [] {
        const uid_t uid = getuid();
        auto* made = new Token(uid, getgid(), CurrentGroups(), uid == 0);
        made->SetLogon(LogonOfProcess(getpid()), TOKEN_SOURCE {}, nullptr);
        return made;
    }();
    token->AddRef();
    return token;
}

Token* AccountToken(uid_t uid, gid_t gid, const std::vector<SidBytes>& extraSids)
{
    Accounts::PasswdEntry entry;
    std::vector<gid_t> groups = Accounts::FindPasswd(uid, entry) ? Accounts::GroupList(entry.name, gid)
                                                                  : std::vector<gid_t> {gid};
    return new Token(uid, gid, std::move(groups), uid == 0, extraSids);
}

namespace
{
// The start time of a process (clock ticks after boot) and its parent, from /proc; false when it is gone. The
// start time tells a process from a later one that got the same id.
bool ProcessStat(pid_t pid, unsigned long long& startTime, pid_t& parent)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = fopen(path, "re");
    if (file == nullptr)
        return false;
    char line[1024];
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    // The command name in parentheses may hold anything, ')' included: the fields follow its last ')'.
    const char* end = read ? strrchr(line, ')') : nullptr;
    if (end == nullptr)
        return false;
    char state;
    int ppid;
    unsigned long long start;
    if (sscanf(end + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
               &ppid, &start) != 3)
        return false;
    startTime = start;
    parent = static_cast<pid_t>(ppid);
    return true;
}

struct ProcessLogon
{
    unsigned long long startTime;
    LUID logonId;
};

struct ProcessLogons
{
    std::mutex lock;
    std::map<pid_t, ProcessLogon> byPid;
};

ProcessLogons& Logons()
{
    static auto* logons = new ProcessLogons;
    return *logons;
}

// The record a starter left for a process it started for a logon, readable by every account:
// "<start time> <logon id low> <logon id high>".
std::string LogonRecordPath(pid_t pid)
{
    return SystemRoot() + "/logons/" + std::to_string(pid);
}

void WriteLogonRecord(pid_t pid, const ProcessLogon& logon)
{
    ProcessFileIdentity self;
    const std::string folder = SystemRoot() + "/logons";
    mkdir(folder.c_str(), 0755);
    const std::string path = LogonRecordPath(pid);
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    const std::string text = std::to_string(logon.startTime) + " " + std::to_string(logon.logonId.LowPart) + " " +
                             std::to_string(logon.logonId.HighPart) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0)
        unlink(temporary.c_str());
}

bool ReadLogonRecord(pid_t pid, unsigned long long startTime, LUID& logonId)
{
    const std::string path = LogonRecordPath(pid);
    struct stat info {};
    // Only a record the machine's administrator wrote counts.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0)
        return false;
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr)
        return false;
    unsigned long long start = 0;
    unsigned long low = 0;
    long high = 0;
    const bool read = fscanf(file, "%llu %lu %ld", &start, &low, &high) == 3;
    fclose(file);
    if (!read || start != startTime)
        return false;
    logonId = LUID {static_cast<DWORD>(low), static_cast<LONG>(high)};
    return true;
}

// The logon a process runs for: its own record, else its nearest recorded ancestor's, else SYSTEM_LUID.
LUID LogonOfProcess(pid_t pid)
{
    ProcessLogons& logons = Logons();
    for (int depth = 0; depth < 64 && pid > 1; ++depth)
    {
        unsigned long long start;
        pid_t parent;
        if (!ProcessStat(pid, start, parent))
            break;
        {
            std::lock_guard<std::mutex> guard(logons.lock);
            auto it = logons.byPid.find(pid);
            if (it != logons.byPid.end() && it->second.startTime == start)
                return it->second.logonId;
        }
        if (LUID recorded; ReadLogonRecord(pid, start, recorded))
            return recorded;
        pid = parent;
    }
    return SYSTEM_LUID;
}

// The ids of /proc/<pid>/status: effective uid and gid, and the supplementary groups.
bool ProcessIdentity(pid_t pid, uid_t& uid, gid_t& gid, std::vector<gid_t>& groups)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* file = fopen(path, "re");
    if (file == nullptr)
        return false;
    char line[4096];
    int found = 0;
    while (fgets(line, sizeof line, file) != nullptr)
    {
        unsigned real, effective;
        if (sscanf(line, "Uid: %u %u", &real, &effective) == 2)
        {
            uid = effective;
            ++found;
        }
        else if (sscanf(line, "Gid: %u %u", &real, &effective) == 2)
        {
            gid = effective;
            ++found;
        }
        else if (strncmp(line, "Groups:", 7) == 0)
        {
            char* cursor = line + 7;
            char* next = nullptr;
            for (unsigned long g = strtoul(cursor, &next, 10); next != cursor; g = strtoul(cursor, &next, 10))
            {
                groups.push_back(static_cast<gid_t>(g));
                cursor = next;
            }
        }
    }
    fclose(file);
    return found == 2;
}
}

void RecordProcessLogon(pid_t pid, LUID logonId)
{
    unsigned long long start;
    pid_t parent;
    if (!ProcessStat(pid, start, parent))
        return;
    ProcessLogons& logons = Logons();
    std::lock_guard<std::mutex> guard(logons.lock);
    // Records of processes that are gone are dropped now and then, so that the table stays small.
    if (logons.byPid.size() >= 256)
        std::erase_if(logons.byPid, [](const auto& entry) {
            unsigned long long startTime;
            pid_t ignored;
            const bool gone = !ProcessStat(entry.first, startTime, ignored) || startTime != entry.second.startTime;
            if (gone && geteuid() == 0)
                unlink(LogonRecordPath(entry.first).c_str());
            return gone;
        });
    logons.byPid[pid] = ProcessLogon {start, logonId};
    if (geteuid() == 0)
        WriteLogonRecord(pid, logons.byPid[pid]);
}

void ForgetProcessLogon(pid_t pid)
{
    ProcessLogons& logons = Logons();
    std::lock_guard<std::mutex> guard(logons.lock);
    if (logons.byPid.erase(pid) != 0 && geteuid() == 0)
        unlink(LogonRecordPath(pid).c_str());
}

Token* OtherProcessToken(pid_t pid)
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (!ProcessIdentity(pid, uid, gid, groups))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* token = new Token(uid, gid, std::move(groups), uid == 0);
    token->SetLogon(LogonOfProcess(pid), TOKEN_SOURCE {}, nullptr);
    return token;
}

Token* CallerToken()
{
    if (t_threadToken != nullptr)
    {
        t_threadToken->AddRef();
        return t_threadToken;
    }
    return ProcessToken();
}

ProcessFileIdentity::ProcessFileIdentity() : m_token(t_threadToken)
{
    if (m_token != nullptr)
        RestoreThreadFileIdentity();
}

ProcessFileIdentity::~ProcessFileIdentity()
{
    if (m_token != nullptr)
        SetThreadFileIdentity(m_token->Uid(), m_token->Gid(), m_token->Groups());
}

bool CheckAccess(PSECURITY_DESCRIPTOR descriptor, const Token& token, DWORD desired, const GENERIC_MAPPING& mapping,
                 DWORD& granted, DWORD& error)
{
    granted = 0;
    error = ERROR_SUCCESS;
    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL defaulted;
    if (descriptor == nullptr || !IsValidSecurityDescriptor(descriptor) ||
        !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !GetSecurityDescriptorGroup(descriptor, &group, &defaulted) || owner == nullptr || group == nullptr)
    {
        error = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    GENERIC_MAPPING map = mapping;
    DWORD wanted = desired;
    if ((wanted & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) != 0)
    {
        error = ERROR_GENERIC_NOT_MAPPED;
        return false;
    }
    const bool maximum = (wanted & MAXIMUM_ALLOWED) != 0;
    wanted &= ~MAXIMUM_ALLOWED;
    if ((wanted & ACCESS_SYSTEM_SECURITY) != 0)
    {
        if (!token.PrivilegeEnabled(kSeSecurity))
        {
            error = ERROR_PRIVILEGE_NOT_HELD;
            return false;
        }
        granted |= ACCESS_SYSTEM_SECURITY;
        wanted &= ~ACCESS_SYSTEM_SECURITY;
    }
    BOOL present;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    if (!present || dacl == nullptr)
    {
        // No DACL: everything is granted.
        granted |= maximum ? (wanted | map.GenericAll | STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL) : wanted;
        return true;
    }
    DWORD allowed = 0;
    DWORD denied = 0;
    // The owner may always read and change the DACL.
    if (token.HasSid(owner))
        allowed |= READ_CONTROL | WRITE_DAC;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        void* entry = nullptr;
        GetAce(dacl, i, &entry);
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((ace->Header.AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE && ace->Header.AceType != ACCESS_DENIED_ACE_TYPE)
            continue;
        PSID sid = const_cast<DWORD*>(&ace->SidStart);
        if (!token.HasSid(sid))
            continue;
        DWORD mask = ace->Mask;
        MapGenericMask(&mask, &map);
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
            allowed |= mask & ~denied;
        else
            denied |= mask & ~allowed;
        if (!maximum && (allowed & wanted) == wanted)
            break;
    }
    granted |= maximum ? allowed : wanted;
    if ((wanted & ~allowed) != 0 || granted == 0)
    {
        granted = 0;
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    return true;
}
}

using namespace Platform;

BOOL AllocateLocallyUniqueId(PLUID luid)
{
    if (luid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *luid = NewLocallyUniqueId();
    return TRUE;
}

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token)
{
    if (token == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // The pseudo handle of the current process needs no look-up: file creation asks for this token on every file.
    const pid_t pid = process == GetCurrentProcess() ? 0 : static_cast<pid_t>(GetProcessId(process));
    if (pid == 0 && process != GetCurrentProcess())
        return Fail(ERROR_INVALID_HANDLE);
    Token* found = pid == 0 || pid == getpid() ? ProcessToken() : OtherProcessToken(pid);
    if (found == nullptr)
        return FALSE;
    *token = KernelObject::MakeHandle(found);
    return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existingToken, DWORD, LPSECURITY_ATTRIBUTES, SECURITY_IMPERSONATION_LEVEL level,
                      TOKEN_TYPE type, PHANDLE newToken)
{
    TokenHandleCheck check(existingToken);
    if (!check.token)
        return FALSE;
    if (newToken == nullptr || (type != TokenPrimary && type != TokenImpersonation) || level < SecurityAnonymous ||
        level > SecurityDelegation)
        return Fail(ERROR_INVALID_PARAMETER);
    auto* copy = new Token(*check.token.get());
    copy->SetType(type, level);
    *newToken = KernelObject::MakeHandle(copy);
    return TRUE;
}

BOOL DuplicateToken(HANDLE existingToken, SECURITY_IMPERSONATION_LEVEL level, PHANDLE newToken)
{
    return DuplicateTokenEx(existingToken, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, level, TokenImpersonation,
                            newToken);
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, PHANDLE token)
{
    if (thread != GetCurrentThread() || token == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (t_threadToken == nullptr)
        return Fail(ERROR_NO_TOKEN);
    t_threadToken->AddRef();
    *token = KernelObject::MakeHandle(t_threadToken);
    return TRUE;
}

BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS informationClass, LPVOID information, DWORD length,
                         PDWORD returnLength)
{
    TokenHandleCheck check(handle);
    if (!check.token)
        return FALSE;
    if (returnLength == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const Token& token = *check.token.get();
    std::vector<BYTE> out;
    // Lays out a fixed header of headerSize bytes followed by the SIDs; fix-ups point the SID fields at them.
    auto build = [&](size_t headerSize, const std::vector<const SidBytes*>& sids, auto fill) {
        size_t size = headerSize;
        for (const SidBytes* sid : sids)
            size += sid->size();
        out.assign(size, 0);
        *returnLength = static_cast<DWORD>(size);
        if (information == nullptr || length < size)
            return false;
        std::vector<PSID> placed;
        size_t offset = headerSize;
        BYTE* base = static_cast<BYTE*>(information);
        for (const SidBytes* sid : sids)
        {
            std::memcpy(base + offset, sid->data(), sid->size());
            placed.push_back(base + offset);
            offset += sid->size();
        }
        fill(base, placed);
        return true;
    };
    bool ok = false;
    switch (informationClass)
    {
    case TokenUser:
        ok = build(sizeof(TOKEN_USER), {&token.UserSid()}, [](BYTE* base, const std::vector<PSID>& sids) {
            auto* user = reinterpret_cast<TOKEN_USER*>(base);
            user->User.Sid = sids[0];
            user->User.Attributes = 0;
        });
        break;
    case TokenOwner:
    case TokenPrimaryGroup:
    {
        const SidBytes& sid = informationClass == TokenOwner ? token.UserSid() : token.PrimaryGroupSid();
        ok = build(sizeof(PSID), {&sid}, [](BYTE* base, const std::vector<PSID>& sids) {
            std::memcpy(base, &sids[0], sizeof(PSID));
        });
        break;
    }
    case TokenGroups:
    {
        const std::vector<TokenGroup> groups = token.GroupList();
        std::vector<const SidBytes*> sids;
        for (const TokenGroup& g : groups)
            sids.push_back(&g.sid);
        const size_t header = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * groups.size();
        ok = build(header, sids, [&](BYTE* base, const std::vector<PSID>& placed) {
            auto* list = reinterpret_cast<TOKEN_GROUPS*>(base);
            list->GroupCount = static_cast<DWORD>(groups.size());
            for (size_t i = 0; i < groups.size(); ++i)
            {
                list->Groups[i].Sid = placed[i];
                list->Groups[i].Attributes = groups[i].attributes;
            }
        });
        break;
    }
    case TokenPrivileges:
    {
        const std::vector<LUID_AND_ATTRIBUTES> privileges = token.Privileges();
        const size_t header =
            offsetof(TOKEN_PRIVILEGES, Privileges) + sizeof(LUID_AND_ATTRIBUTES) * privileges.size();
        ok = build(header, {}, [&](BYTE* base, const std::vector<PSID>&) {
            auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(base);
            list->PrivilegeCount = static_cast<DWORD>(privileges.size());
            for (size_t i = 0; i < privileges.size(); ++i)
                list->Privileges[i] = privileges[i];
        });
        break;
    }
    case TokenSource:
        ok = build(sizeof(TOKEN_SOURCE), {}, [&](BYTE* base, const std::vector<PSID>&) {
            std::memcpy(base, &token.Source(), sizeof(TOKEN_SOURCE));
        });
        break;
    case TokenType:
        ok = build(sizeof(TOKEN_TYPE), {}, [&](BYTE* base, const std::vector<PSID>&) {
            const TOKEN_TYPE type = token.Type();
            std::memcpy(base, &type, sizeof type);
        });
        break;
    case TokenImpersonationLevel:
        // Only an impersonation token has a level.
        if (token.Type() != TokenImpersonation)
            return Fail(ERROR_INVALID_PARAMETER);
        ok = build(sizeof(SECURITY_IMPERSONATION_LEVEL), {}, [&](BYTE* base, const std::vector<PSID>&) {
            const SECURITY_IMPERSONATION_LEVEL level = token.Level();
            std::memcpy(base, &level, sizeof level);
        });
        break;
    case TokenStatistics:
        ok = build(sizeof(TOKEN_STATISTICS), {}, [&](BYTE* base, const std::vector<PSID>&) {
            TOKEN_STATISTICS statistics {};
            statistics.TokenId = token.TokenId();
            statistics.AuthenticationId = token.LogonId();
            statistics.ExpirationTime.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
            statistics.TokenType = token.Type();
            statistics.ImpersonationLevel = token.Level();
            statistics.GroupCount = static_cast<DWORD>(token.GroupList().size());
            statistics.PrivilegeCount = static_cast<DWORD>(token.Privileges().size());
            statistics.ModifiedId = statistics.TokenId;
            std::memcpy(base, &statistics, sizeof statistics);
        });
        break;
    case TokenGroupsAndPrivileges:
    {
        const std::vector<TokenGroup> groups = token.GroupList();
        const std::vector<LUID_AND_ATTRIBUTES> privileges = token.Privileges();
        std::vector<const SidBytes*> sids;
        for (const TokenGroup& g : groups)
            sids.push_back(&g.sid);
        // The record, its group array and its privilege array, then the SIDs the groups point at.
        const size_t groupsAt = sizeof(TOKEN_GROUPS_AND_PRIVILEGES);
        const size_t privilegesAt = groupsAt + sizeof(SID_AND_ATTRIBUTES) * groups.size();
        const size_t header = privilegesAt + sizeof(LUID_AND_ATTRIBUTES) * privileges.size();
        ok = build(header, sids, [&](BYTE* base, const std::vector<PSID>& placed) {
            auto* record = reinterpret_cast<TOKEN_GROUPS_AND_PRIVILEGES*>(base);
            record->SidCount = static_cast<DWORD>(groups.size());
            record->Sids = reinterpret_cast<SID_AND_ATTRIBUTES*>(base + groupsAt);
            DWORD sidLength = 0;
            for (size_t i = 0; i < groups.size(); ++i)
            {
                record->Sids[i].Sid = placed[i];
                record->Sids[i].Attributes = groups[i].attributes;
                sidLength += static_cast<DWORD>(sizeof(SID_AND_ATTRIBUTES) + groups[i].sid.size());
            }
            record->SidLength = sidLength;
            record->PrivilegeCount = static_cast<DWORD>(privileges.size());
            record->PrivilegeLength = static_cast<DWORD>(sizeof(LUID_AND_ATTRIBUTES) * privileges.size());
            record->Privileges = reinterpret_cast<LUID_AND_ATTRIBUTES*>(base + privilegesAt);
            for (size_t i = 0; i < privileges.size(); ++i)
                record->Privileges[i] = privileges[i];
            record->AuthenticationId = token.LogonId();
        });
        break;
    }
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return ok ? TRUE : Fail(ERROR_INSUFFICIENT_BUFFER);
}

BOOL AdjustTokenPrivileges(HANDLE handle, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength)
{
    TokenHandleCheck check(handle);
    if (!check.token)
        return FALSE;
    Token& token = *check.token.get();
    std::vector<LUID_AND_ATTRIBUTES> changes;
    if (disableAll)
        for (const LUID_AND_ATTRIBUTES& p : token.Privileges())
            changes.push_back({p.Luid, 0});
    else if (newState != nullptr)
        changes.assign(newState->Privileges, newState->Privileges + newState->PrivilegeCount);
    else
        return Fail(ERROR_INVALID_PARAMETER);
    if (previousState != nullptr)
    {
        const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                                sizeof(LUID_AND_ATTRIBUTES) * (changes.empty() ? 1 : changes.size()));
        if (returnLength != nullptr)
            *returnLength = needed;
        if (bufferLength < needed)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        previousState->PrivilegeCount = 0;
    }
    bool all = true;
    for (const LUID_AND_ATTRIBUTES& change : changes)
    {
        DWORD previous = 0;
        if (!token.AdjustPrivilege(change.Luid.LowPart, change.Attributes, previous))
        {
            all = false;
            continue;
        }
        // Only privileges whose state changed are reported, so that applying the previous state restores.
        const bool changed = (change.Attributes & SE_PRIVILEGE_REMOVED) != 0 ||
                             ((previous ^ change.Attributes) & SE_PRIVILEGE_ENABLED) != 0;
        if (previousState != nullptr && changed)
            previousState->Privileges[previousState->PrivilegeCount++] = {change.Luid, previous & SE_PRIVILEGE_ENABLED};
    }
    SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid)
{
    if ((systemName != nullptr && *systemName != 0) || name == nullptr || luid == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    for (const PrivilegeName& p : kPrivileges)
        if (lstrcmpiW(p.name, name) == 0)
        {
            *luid = {p.luid, 0};
            return TRUE;
        }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL LookupPrivilegeNameW(LPCWSTR systemName, PLUID luid, LPWSTR name, LPDWORD nameLength)
{
    if ((systemName != nullptr && *systemName != 0) || luid == nullptr || nameLength == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    for (const PrivilegeName& p : kPrivileges)
        if (p.luid == luid->LowPart && luid->HighPart == 0)
        {
            const DWORD length = static_cast<DWORD>(lstrlenW(p.name));
            if (name == nullptr || *nameLength <= length)
            {
                *nameLength = length + 1;
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            std::memcpy(name, p.name, (length + 1) * sizeof(WCHAR));
            *nameLength = length;
            return TRUE;
        }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL LookupPrivilegeDisplayNameW(LPCWSTR systemName, LPCWSTR name, LPWSTR displayName, LPDWORD displayNameLength,
                                 LPDWORD languageId)
{
    if ((systemName != nullptr && *systemName != 0) || name == nullptr || displayNameLength == nullptr ||
        languageId == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    for (const PrivilegeName& p : kPrivileges)
        if (lstrcmpiW(p.name, name) == 0)
        {
            const DWORD length = static_cast<DWORD>(lstrlenW(p.displayName));
            if (displayName == nullptr || *displayNameLength <= length)
            {
                *displayNameLength = length + 1;
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            std::memcpy(displayName, p.displayName, (length + 1) * sizeof(WCHAR));
            *displayNameLength = length;
            *languageId = 0x0409;
            return TRUE;
        }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

// A process that may not take the token's identity on (without CAP_SETUID or CAP_SETGID, and not already of it)
// fails with ERROR_PRIVILEGE_NOT_HELD, the thread keeping the identity it had.
BOOL ImpersonateLoggedOnUser(HANDLE handle)
{
    TokenHandleCheck check(handle);
    if (!check.token)
        return FALSE;
    OwnIdentity();
    if (!SetThreadFileIdentity(check.token->Uid(), check.token->Gid(), check.token->Groups()))
    {
        // The thread keeps the token it had, whose identity the failed change has put back.
        if (t_threadToken != nullptr)
            SetThreadFileIdentity(t_threadToken->Uid(), t_threadToken->Gid(), t_threadToken->Groups());
        return Fail(ERROR_PRIVILEGE_NOT_HELD);
    }
    // The thread works on its own copy, so privileges switched while impersonating stay with the thread.
    Token* copy = new Token(*check.token.get());
    g_impersonated.store(true);
    if (t_threadToken != nullptr)
        t_threadToken->Release();
    t_threadToken = copy;
    return TRUE;
}

BOOL SetThreadToken(PHANDLE thread, HANDLE token)
{
    if (thread != nullptr && *thread != GetCurrentThread())
        return Fail(ERROR_INVALID_PARAMETER);
    return token == nullptr ? RevertToSelf() : ImpersonateLoggedOnUser(token);
}

namespace Platform
{
void DropInheritedThreadIdentity()
{
    if (g_impersonated.load() && t_threadToken == nullptr)
        RestoreThreadFileIdentity();
}
}

BOOL RevertToSelf()
{
    if (t_threadToken != nullptr)
    {
        RestoreThreadFileIdentity();
        t_threadToken->Release();
        t_threadToken = nullptr;
    }
    return TRUE;
}

BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE clientToken, DWORD desiredAccess,
                 PGENERIC_MAPPING mapping, PPRIVILEGE_SET privilegeSet, LPDWORD privilegeSetLength,
                 LPDWORD grantedAccess, LPBOOL accessStatus)
{
    if (mapping == nullptr || grantedAccess == nullptr || accessStatus == nullptr || privilegeSetLength == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    TokenHandleCheck check(clientToken);
    if (!check.token)
        return FALSE;
    if (privilegeSet != nullptr && *privilegeSetLength >= sizeof(PRIVILEGE_SET))
    {
        privilegeSet->PrivilegeCount = 0;
        privilegeSet->Control = 0;
    }
    DWORD granted = 0;
    DWORD error = ERROR_SUCCESS;
    const bool allowed = CheckAccess(descriptor, *check.token.get(), desiredAccess, *mapping, granted, error);
    if (!allowed && error != ERROR_ACCESS_DENIED)
        return Fail(error);
    *grantedAccess = granted;
    *accessStatus = allowed ? TRUE : FALSE;
    SetLastError(allowed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    return TRUE;
}
