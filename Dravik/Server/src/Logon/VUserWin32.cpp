#include "Server/Logon/VUserWin32.h"

#include "Server/IDravik.h"
#include "Server/Logon/LsaAuthPackage.h"
#include "Server/Logon/UserEnvironment.h"

#include "LogonLog.h"
#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseEntity.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VLsaLookup.h"
#include "Core/VTime.h"
#include "IO/VLogEvent.h"
#include "IO/WinsockStartup.h"
#include "SSH2/PublicKey.h"

#include "Win32/AccountLookup.h"
#include "Win32/Win32.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace
{
constexpr int kTopicError = 0;
constexpr int kTopicDebug = 3;
constexpr int kTopicAuthentication = 101;
constexpr DWORD kProcessListSize = 4096;

// The impersonation of the calling thread: how deep it nests and which token it runs under.
thread_local DWORD t_impersonationDepth = 0;
thread_local HANDLE t_impersonatedToken = nullptr;


VUnicodeString WindowsErrorText(DWORD error)
{
    VReportMessageParams message(error);
    return VUnicodeString(message.GetTextOneLine());
}
}

namespace
{
// The users alive in the process: a session's entry goes with its connection, its user only once its channels
// have let it go, which the completions of their pipes decide; the server's stop waits for these.
struct LiveUsers
{
    std::mutex lock;
    std::condition_variable noneLeft;
    size_t count = 0;
};

LiveUsers& Live()
{
    static LiveUsers live;
    return live;
}
}

VUserWin32::VUserWin32(DWORD sessionId, ISynchObject* lock) : m_sessionId(sessionId), m_lock(lock)
{
    m_lock->AddRef();
    std::lock_guard<std::mutex> guard(Live().lock);
    ++Live().count;
}

VUserWin32::~VUserWin32()
{
    m_lock->Release();
    delete m_publicKey;
    delete m_databaseUser;
    LiveUsers& live = Live();
    std::lock_guard<std::mutex> guard(live.lock);
    if (--live.count == 0)
        live.noneLeft.notify_all();
}

bool VUserWin32::WaitUntilNoneLeft(DWORD milliseconds)
{
    LiveUsers& live = Live();
    std::unique_lock<std::mutex> guard(live.lock);
    return live.noneLeft.wait_for(guard, std::chrono::milliseconds(milliseconds), [&live] { return live.count == 0; });
}

VUnicodeString VUserWin32::JoinAccountName(const VUnicodeString& domain, const VUnicodeString& user)
{
    return VJoinAccountName(domain, user);
}

void VUserWin32::LogEvent(int topic, VReportMessageParams& message)
{
    LogUserEvent(this, topic, message);
}

// The name in the wanted form (NameSamCompatible or NameUserPrincipal); a name with neither '@' nor '\' is kept.
VUnicodeString VUserWin32::TranslateNameFormat(const VUnicodeString& name, EXTENDED_NAME_FORMAT wanted,
                                                EXTENDED_NAME_FORMAT& detected, VReportMessageParams& error)
{
    detected = NameUnknown;
    if (name.Find(u'@') >= 0)
        detected = NameUserPrincipal;
    else if (name.Find(u'\\') >= 0)
        detected = NameSamCompatible;
    if (detected == NameUnknown || detected == wanted)
        return name;
    ULONG size = 128;
    std::vector<WCHAR> buffer(size);
    const VTime start;
    BOOLEAN translated = TranslateNameW(name, detected, wanted, buffer.data(), &size);
    if (!translated && GetLastError() == ERROR_INSUFFICIENT_BUFFER)
    {
        buffer.resize(size);
        translated = TranslateNameW(name, detected, wanted, buffer.data(), &size);
    }
    const DWORD lastError = GetLastError();
    LogCallTiming(this, u"TranslateNameW", start);
    if (!translated)
    {
        error.Reset(lastError);
        return VUnicodeString();
    }
    return VUnicodeString(buffer.data());
}

void VUserWin32::ResetIdentity()
{
    m_identitySid.Clear();
    m_accountSid.Clear();
    m_userName.Empty();
    m_domainName.Empty();
    m_userPrincipalName.Empty();
    m_userPrincipalNameKnown = false;
    m_logonUserName.Empty();
    m_logonDomainName.Empty();
    m_fullName.Empty();
    delete m_databaseUser;
    m_databaseUser = nullptr;
    m_databaseGroupSids.clear();
    delete m_publicKey;
    m_publicKey = nullptr;
}

bool VUserWin32::ResolveUserName(const WCHAR* name, IReportMessageParams* successMessage)
{
    if (m_resolved && m_clientUserName == name)
        return false;
    // Nothing of an earlier name may survive: its SIDs, database entry and key would speak for the new one.
    ResetIdentity();
    m_resolved = true;
    m_clientUserName = name;
    // The name's translation to a SID and back asks the account database about one account from several calls.
    const Platform::AccountLookupScope lookups;

    VUnicodeString localUserName;
    bool database = false;
    bool restrictToLocal = false;
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        IUserDatabase* users = config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
        database = users != nullptr && users->UserExists(name);
        localUserName = config->m_userDatabaseLocalUserName.GetValue();
        restrictToLocal = config->m_restrictUserLookupToLocalAccounts.GetValue();
    }
    if (database)
    {
        ResolveDatabaseUserName(name, localUserName);
        return true;
    }

    EXTENDED_NAME_FORMAT detected;
    VReportMessageParams error;
    const VUnicodeString translated = TranslateNameFormat(m_clientUserName, NameSamCompatible, detected, error);
    if (translated.IsEmpty())
    {
        VReportMessageParams message(MSG_LOGON_TRANSLATION_FAILED);
        message.AddFormatted(u"%1!05d!", m_sessionId);
        message.AddString(m_clientUserName);
        message.AddString(error.GetTextOneLine());
        LogEvent(kTopicAuthentication, message);
        return true;
    }
    if (detected == NameUserPrincipal)
    {
        m_userPrincipalName = m_clientUserName;
        m_userPrincipalNameKnown = true;
    }
    VUnicodeString domain;
    VUnicodeString user;
    VSplitAccountName(translated, domain, user);
    if (restrictToLocal && domain.IsEmpty())
        GetLocalHostName(2, domain);
    VSid sid;
    if (!LookupAccount(domain, user, sid))
    {
        const DWORD lastError = GetLastError();
        m_userName = user;
        m_domainName = domain;
        VReportMessageParams message(MSG_LOGON_LOOKUP_FAILED);
        message.AddFormatted(u"%1!05d!", m_sessionId);
        message.AddString(JoinAccountName(domain, user));
        message.AddString(WindowsErrorText(lastError));
        LogEvent(kTopicAuthentication, message);
        return true;
    }
    m_identitySid = sid;
    // The account's own name from here on, whatever case the client typed: key folders, the password-only
    // counter, triggers and logs must all name the one account alike.
    VLsaSidLookup reverse;
    VUnicodeString display;
    VUnicodeString own;
    SID_NAME_USE use;
    m_userName = reverse.LookupSid(sid.Get(), display, use) && reverse.GetAccountName(own) ? own : user;
    m_domainName = domain;
    VReportMessageParams resolved(MSG_LOGON_USER_RESOLVED);
    if (auto* custom = dynamic_cast<VReportMessageParams*>(successMessage))
        resolved = *custom;
    resolved.AddFormatted(u"%1!05d!", m_sessionId);
    resolved.AddString(m_clientUserName);
    VUnicodeString account;
    GetAccountName(account);
    resolved.AddString(account);
    LogEvent(kTopicAuthentication, resolved);
    return true;
}

bool VUserWin32::ResolveDatabaseUserName(const WCHAR* name, const VUnicodeString& localUserName)
{
    VUnicodeString domain;
    VUnicodeString user;
    VSplitAccountName(VUnicodeString(name), domain, user);
    auto entry = std::make_unique<UserDatabaseUser>();
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        IUserDatabase* users = config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
        if (users == nullptr || !users->LookupAccountName(user, domain, true) || !users->GetUser(user, *entry))
            return false;
        // The group SIDs are copied now: the database may be read again while this user lives.
        m_databaseGroupSids = users->GetUserGroupSids(user);
    }
    m_userName = entry->GetName();
    m_domainName = u"<internal>";
    m_fullName = entry->GetDescription();
    m_identitySid = entry->GetSid();
    m_databaseUser = entry.release();

    EXTENDED_NAME_FORMAT detected;
    VReportMessageParams error;
    const VUnicodeString local = TranslateNameFormat(localUserName, NameSamCompatible, detected, error);
    if (!local.IsEmpty())
    {
        VSplitAccountName(local, m_logonDomainName, m_logonUserName);
        if (LookupAccount(m_logonDomainName, m_logonUserName, m_accountSid))
        {
            VReportMessageParams message(MSG_LOGON_DATABASE_USER_RESOLVED);
            message.AddFormatted(u"%1!05d!", m_sessionId);
            message.AddString(m_clientUserName);
            VUnicodeString account;
            GetAccountName(account);
            message.AddString(account);
            message.AddString(JoinAccountName(m_logonDomainName, m_logonUserName));
            LogEvent(kTopicAuthentication, message);
        }
    }
    return true;
}

bool VUserWin32::LookupAccount(VUnicodeString& domain, const VUnicodeString& user, VSid& sid)
{
    VLsaNameLookup lookup;
    auto tryName = [&](const VUnicodeString& name) -> bool
    {
        PSID found = nullptr;
        SID_NAME_USE use;
        const VTime start;
        const bool ok = lookup.LookupName(name, found, use) && found != nullptr;
        LogCallTiming(this, u"LsaLookupNames2", start);
        if (!ok)
            return false;
        sid.Set(found);
        VUnicodeString referenced;
        PSID domainSid = nullptr;
        if (lookup.GetDomain(referenced, domainSid))
            domain = referenced;
        return true;
    };
    if (!domain.IsEmpty())
        return tryName(JoinAccountName(domain, user));
    for (const VUnicodeString& candidate : {VGetAccountDomainName(), VGetPrimaryDomainName()})
    {
        if (!candidate.IsEmpty() && tryName(JoinAccountName(candidate, user)))
            return true;
    }
    if (tryName(user))
        return true;
    sid.Clear();
    return false;
}

bool VUserWin32::LookupNameFromSid(PSID sid)
{
    m_identitySid.Set(sid);
    VLsaSidLookup lookup;
    VUnicodeString name;
    SID_NAME_USE use;
    if (!lookup.LookupSid(sid, name, use))
    {
        VReportMessageParams message(MSG_LOGON_SID_LOOKUP_FAILED);
        message.AddFormatted(u"%1!05d!", m_sessionId);
        message.AddString(VSidToString(sid));
        message.AddString(WindowsErrorText(GetLastError()));
        LogEvent(kTopicAuthentication, message);
        m_identitySid.Clear();
        return false;
    }
    VSplitAccountName(name, m_domainName, m_userName);
    return true;
}

void VUserWin32::GetUserName(VUnicodeString& out)
{
    out = m_userName;
}

void VUserWin32::GetAccountName(VUnicodeString& out)
{
    out = JoinAccountName(m_domainName, m_userName);
}

void VUserWin32::GetClientUserName(VUnicodeString& out)
{
    out = m_clientUserName;
}

void VUserWin32::GetUserPrincipalName(VUnicodeString& out, bool fallBack)
{
    if (!m_userPrincipalNameKnown)
    {
        VUnicodeString account;
        GetAccountName(account);
        EXTENDED_NAME_FORMAT detected;
        VReportMessageParams error;
        m_userPrincipalName = TranslateNameFormat(account, NameUserPrincipal, detected, error);
        m_userPrincipalNameKnown = true;
    }
    if (!m_userPrincipalName.IsEmpty())
        out = m_userPrincipalName;
    else if (fallBack)
        GetAccountName(out);
    else
        out.Empty();
}

PSID VUserWin32::GetTokenUserSid()
{
    if (m_identitySid.IsNull() && m_token != nullptr)
    {
        DWORD needed = 0;
        if (GetTokenInformation(m_token, TokenUser, nullptr, 0, &needed) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return nullptr;
        std::vector<BYTE> buffer(needed);
        if (!GetTokenInformation(m_token, TokenUser, buffer.data(), needed, &needed))
            return nullptr;
        m_identitySid.Set(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
        if (m_databaseUser == nullptr)
        {
            VLsaSidLookup lookup;
            VUnicodeString name;
            SID_NAME_USE use;
            if (lookup.LookupSid(m_identitySid, name, use))
                VSplitAccountName(name, m_domainName, m_userName);
        }
    }
    return m_identitySid.Get();
}

PSID VUserWin32::GetSid()
{
    return m_databaseUser != nullptr ? m_accountSid.Get() : GetTokenUserSid();
}

DWORD VUserWin32::GetSessionId()
{
    return m_sessionId;
}

DWORD VUserWin32::GetUserDatabaseGroupCount()
{
    return static_cast<DWORD>(m_databaseGroupSids.size());
}

void VUserWin32::GetUserDatabaseGroupSid(VSid& out, DWORD index)
{
    out = m_databaseGroupSids.at(index);
}

void VUserWin32::GetDomainName(VUnicodeString& out)
{
    out = m_domainName;
}

void VUserWin32::GetRoamingProfilePath(VUnicodeString& out)
{
    out = m_profilePath;
}

bool VUserWin32::HasToken()
{
    return m_token != nullptr;
}

HANDLE VUserWin32::GetToken()
{
    return m_token;
}

SSH2::PublicKey* VUserWin32::GetPublicKey()
{
    return m_publicKey;
}

void VUserWin32::GetLogonUserName(VUnicodeString& out)
{
    if (m_databaseUser != nullptr)
        out = m_logonUserName;
    else
        GetUserName(out);
}

void VUserWin32::GetLogonDomainName(VUnicodeString& out)
{
    if (m_databaseUser != nullptr)
        out = m_logonDomainName;
    else
        GetDomainName(out);
}

BOOL VUserWin32::SetToken(HANDLE token, int strength)
{
    m_lock->Lock();
    if (strength <= m_tokenStrength)
    {
        m_lock->Unlock();
        return CloseHandle(token);
    }
    if (m_token != nullptr)
        CloseHandle(m_token);
    if (m_impersonationToken != nullptr)
        CloseHandle(m_impersonationToken);
    m_token = token;
    m_impersonationToken = nullptr;
    const BOOL duplicated = DuplicateToken(token, SecurityImpersonation, &m_impersonationToken);
    if (!duplicated)
        m_impersonationToken = nullptr;
    m_tokenStrength = strength;
    m_lock->Unlock();
    return duplicated;
}

void VUserWin32::SetLogonProfile(const MSV1_0_INTERACTIVE_PROFILE* profile)
{
    m_fullName = VUnicodeString(profile->FullName);
    m_profilePath = VUnicodeString(profile->ProfilePath);
    m_logonScript = VUnicodeString(profile->LogonScript);
    m_homeDirectoryDrive = VUnicodeString(profile->HomeDirectoryDrive);
    m_homeDirectory = VUnicodeString(profile->HomeDirectory);
    m_logonServer = VUnicodeString(profile->LogonServer);
}

void VUserWin32::SetPublicKey(SSH2::PublicKey* key)
{
    if (key == m_publicKey)
        return;
    delete m_publicKey;
    m_publicKey = key;
}

void VUserWin32::CloseToken()
{
    m_lock->Lock();
    if (m_token != nullptr)
        CloseHandle(m_token);
    if (m_impersonationToken != nullptr)
        CloseHandle(m_impersonationToken);
    m_token = nullptr;
    m_impersonationToken = nullptr;
    m_tokenStrength = TokenStrengthNone;
    m_lock->Unlock();
}

bool VUserWin32::LogonWithoutPassword(const VString& origin, VReportMessageParams& error)
{
    std::unique_ptr<LsaAuthPackage> package(LsaAuthPackage::Create("zelpka10", "DravikS", this));
    if (package == nullptr)
        return false;
    if (package->IsValid() && package->LogonUser(origin))
        return true;
    error = package->GetLastError();
    return false;
}

void VUserWin32::SetConnectionCounted()
{
    m_connectionCounted = true;
}

bool VUserWin32::IsConnectionCounted()
{
    return m_connectionCounted;
}

bool VUserWin32::Impersonate()
{
    if (t_impersonationDepth > 0)
    {
        if (t_impersonatedToken != m_token)
        {
            SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
            return false;
        }
        ++t_impersonationDepth;
        return true;
    }
    if (!ImpersonateLoggedOnUser(m_token))
        return false;
    t_impersonationDepth = 1;
    t_impersonatedToken = m_token;
    return true;
}

bool VUserWin32::RevertToSelf()
{
    if (t_impersonationDepth == 0)
        return true;
    if (--t_impersonationDepth > 0)
        return true;
    t_impersonatedToken = nullptr;
    return ::RevertToSelf() != FALSE;
}

bool VUserWin32::IsAccessAllowed(VSecurityDescriptor& descriptor, DWORD access)
{
    DWORD granted = 0;
    return AccessCheck(descriptor, access, granted);
}

bool VUserWin32::AccessCheck(VSecurityDescriptor& descriptor, DWORD access, DWORD& granted)
{
    granted = 0;
    if (m_impersonationToken == nullptr)
        return false;
    return descriptor.CheckTokenAccess(m_impersonationToken, access, granted) && (granted & access) == access;
}

bool VUserWin32::HasTokenUserSid()
{
    return GetTokenUserSid() != nullptr;
}

bool VUserWin32::IsUserDatabaseUser()
{
    return m_databaseUser != nullptr;
}

void VUserWin32::EndLogonSessionProcesses()
{
    TOKEN_STATISTICS statistics {};
    DWORD needed = 0;
    auto logFailure = [this](const WCHAR* call)
    {
        VReportMessageParams message(0xE1200002);
        message.AddFormatted(u"%1!05d!", m_sessionId);
        message.AddString(call);
        message.AddString(WindowsErrorText(GetLastError()));
        LogEvent(kTopicError, message);
    };
    if (!GetTokenInformation(m_token, TokenStatistics, &statistics, sizeof(statistics), &needed))
    {
        logFailure(u"GetTokenInformation()");
        return;
    }
    // A token of the system's own logon (the service's, or a process token handed over) shares its logon with
    // every process the system runs: ending those would end the service and everything beside it.
    const LUID system = SYSTEM_LUID;
    if (statistics.AuthenticationId.LowPart == system.LowPart &&
        statistics.AuthenticationId.HighPart == system.HighPart)
        return;
    // The layer keeps each logon's processes together, also those that left their session: they end without a
    // look at the machine's other processes. Only where it cannot are they looked for one by one.
    if (TerminateLogonProcesses(statistics.AuthenticationId))
        return;
    if (GetLastError() != ERROR_NOT_SUPPORTED)
    {
        logFailure(u"TerminateLogonProcesses()");
        return;
    }
    std::vector<DWORD> processes(kProcessListSize);
    DWORD bytes = 0;
    if (!EnumProcesses(processes.data(), static_cast<DWORD>(processes.size() * sizeof(DWORD)), &bytes))
    {
        logFailure(u"EnumProcesses()");
        return;
    }
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i)
    {
        if (processes[i] == 0)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, processes[i]);
        if (process == nullptr)
            continue;
        HANDLE token = nullptr;
        if (OpenProcessToken(process, TOKEN_QUERY, &token))
        {
            TOKEN_STATISTICS other {};
            if (GetTokenInformation(token, TokenStatistics, &other, sizeof(other), &needed) &&
                other.AuthenticationId.LowPart == statistics.AuthenticationId.LowPart &&
                other.AuthenticationId.HighPart == statistics.AuthenticationId.HighPart)
                TerminateProcess(process, 0xFFFFFFFF);
            CloseHandle(token);
        }
        CloseHandle(process);
    }
}

namespace
{
struct CleanupPacket
{
    OVERLAPPED overlapped {};
    VUserWin32* user;
};
}

// The final release may come on any thread, the timer queue's one among them, which every timer of the server
// waits behind: a user whose logon's processes are to end is cleaned up on a worker.
void VUserWin32::DeleteThis()
{
    m_lock->Lock();
    const bool endProcesses = m_token != nullptr && m_endProcessesAtLogoff;
    m_lock->Unlock();
    if (endProcesses && GetDravik() != nullptr)
    {
        auto* packet = new CleanupPacket;
        packet->user = this;
        if (PostToWorkers(&OnCleanupPacket, &packet->overlapped))
            return;
        delete packet;
    }
    CleanupLogonSession();
}

void VUserWin32::OnCleanupPacket(DWORD, DWORD, OVERLAPPED* overlapped)
{
    auto* packet = reinterpret_cast<CleanupPacket*>(overlapped);
    packet->user->CleanupLogonSession();
    delete packet;
}

void VUserWin32::CleanupLogonSession()
{
    m_lock->Lock();
    // The profile is released after the token is closed, on a worker: unloading it is slow.
    VWin32ProfileInfo* profile = m_profile;
    m_profile = nullptr;
    if (m_token == nullptr)
    {
        m_lock->Unlock();
        if (profile != nullptr)
            ReleaseProfile(profile);
        delete this;
        return;
    }
    if (m_endProcessesAtLogoff)
        EndLogonSessionProcesses();
    HANDLE token = m_token;
    m_token = nullptr;
    if (m_impersonationToken != nullptr)
        CloseHandle(m_impersonationToken);
    m_impersonationToken = nullptr;
    m_tokenStrength = TokenStrengthNone;
    m_lock->Unlock();
    CloseHandle(token);
    if (profile != nullptr)
        ReleaseProfile(profile);
    delete this;
}
