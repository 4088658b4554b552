// The logon clients over the Local Security Authority: registration as a logon process (once per thread), the
// package look-ups (once per process), the logon with its extra groups and the network-logon fall-back.

#include "Server/Logon/LsaAuthPackage.h"

#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"

#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VTime.h"
#include "Core/VTokenPrivileges.h"
#include "IO/VLogEvent.h"

#include "Win32/Win32.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
constexpr char kMsvPackageName[] = "MICROSOFT_AUTHENTICATION_PACKAGE_V1_0";
constexpr char kZelPkaName[] = "zelpka10";
constexpr char kZelAuthName[] = "zelauth10";
constexpr NTSTATUS kNoSuchPackage = static_cast<NTSTATUS>(0xC00000FE);
constexpr DWORD kErrorMrMidNotFound = 317;
constexpr DWORD kGroupAttributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

thread_local HANDLE t_lsaHandle = nullptr;

// A package's process-wide look-up: 0 not looked up, 1 failed, 2 found.
struct PackageLookup
{
    std::atomic<int> state {0};
    NTSTATUS status = 0;
    ULONG id = 0;
};

PackageLookup g_msv;
PackageLookup g_zelPka;
PackageLookup g_zelAuth;
std::atomic<bool> g_zelAuthFirst {true};

LSA_STRING MakeLsaString(const char* text)
{
    const size_t length = std::strlen(text);
    LSA_STRING string;
    string.Length = static_cast<USHORT>(length > 65535 ? 65535 : length);
    string.MaximumLength = string.Length;
    string.Buffer = const_cast<char*>(text);
    return string;
}

void LogUserEvent(IUser* user, int topic, VReportMessageParams& message)
{
    VUnicodeString account;
    user->GetAccountName(account);
    VLogEvent event;
    event.SetTopic(topic);
    event.SetSessionId(user->GetSessionId());
    event.SetUserName(account);
    event.SetMessage(message);
    event.Log();
}

// Logs on a user whom the server has already authenticated, through "zelpka10" (or "zelauth10"), with the
// logon record of the user's session, account name and SID.
class LsaZelAuthPackage : public LsaAuthPackage
{
public:
    LsaZelAuthPackage(const char* logonProcessName, IUser* user) : LsaAuthPackage(logonProcessName, nullptr, user)
    {
        if (IsValid())
            SelectPackage();
    }

protected:
    bool BuildLogonInfo(void** buffer, ULONG* length) override
    {
        VUnicodeString account;
        m_user->GetAccountName(account);
        const VString name(account);
        PSID sid = m_user->GetSid();
        const DWORD sidLength = sid != nullptr ? GetLengthSid(sid) : 0;
        m_record.clear();
        auto put16 = [this](USHORT value)
        {
            m_record.push_back(static_cast<BYTE>(value >> 8));
            m_record.push_back(static_cast<BYTE>(value));
        };
        auto put32 = [this](DWORD value)
        {
            for (int shift = 24; shift >= 0; shift -= 8)
                m_record.push_back(static_cast<BYTE>(value >> shift));
        };
        put16(0);
        put32(1);
        put32(m_user->GetSessionId());
        put32(static_cast<DWORD>(name.GetLength()));
        m_record.insert(m_record.end(), static_cast<const char*>(name), static_cast<const char*>(name) + name.GetLength());
        put32(sidLength);
        const auto* sidBytes = static_cast<const BYTE*>(sid);
        m_record.insert(m_record.end(), sidBytes, sidBytes + sidLength);
        *buffer = m_record.data();
        *length = static_cast<ULONG>(m_record.size());
        return true;
    }

    void FreeLogonInfo(void*, ULONG) override { m_record.clear(); }
    int GetTokenStrength() override { return TokenStrengthPackage; }
    ULONG GetPackageId() override { return m_packageId; }
    bool AllowsNetworkFallback() override { return true; }

private:
    void SelectPackage()
    {
        if (g_zelAuth.state == 0)
        {
            ULONG id = 0;
            NTSTATUS status = LookupPackage(kZelPkaName, &id);
            if (status == 0)
            {
                BYTE presence = 1;
                void* answer = nullptr;
                ULONG answerLength = 0;
                NTSTATUS protocolStatus = 0;
                const NTSTATUS call = LsaCallAuthenticationPackage(t_lsaHandle, id, &presence, 1, &answer,
                                                                   &answerLength, &protocolStatus);
                if (answer != nullptr)
                    LsaFreeReturnBuffer(answer);
                if (call != 0 || protocolStatus != 0)
                    status = LookupPackage(kZelAuthName, &id);
            }
            g_zelAuth.status = status;
            g_zelAuth.id = id;
            g_zelAuth.state = status == 0 ? 2 : 1;
        }
        if (g_zelAuth.state == 2)
            m_packageId = g_zelAuth.id;
        else
            RecordStatus(MSG_LOGON_PACKAGE_LOOKUP_FAILED, kZelAuthName, g_zelAuth.status);
    }

    std::vector<BYTE> m_record;
    ULONG m_packageId = 0;
};

// The same without the record: the account name alone, to "zelpka10".
class LsaZelPkaPackage : public LsaAuthPackage
{
public:
    LsaZelPkaPackage(const char* logonProcessName, IUser* user) : LsaAuthPackage(logonProcessName, nullptr, user)
    {
        if (!IsValid())
            return;
        if (g_zelPka.state == 0)
        {
            ULONG id = 0;
            g_zelPka.status = LookupPackage(kZelPkaName, &id);
            g_zelPka.id = id;
            g_zelPka.state = g_zelPka.status == 0 ? 2 : 1;
        }
        if (g_zelPka.state == 2)
            return;
        if (g_zelPka.status == kNoSuchPackage)
            m_lastError.Reset(MSG_LOGON_PACKAGE_NOT_INSTALLED);
        else
            RecordStatus(MSG_LOGON_PACKAGE_LOOKUP_FAILED, kZelPkaName, g_zelPka.status);
    }

protected:
    bool BuildLogonInfo(void** buffer, ULONG* length) override
    {
        m_user->GetAccountName(m_name);
        *buffer = const_cast<WCHAR*>(static_cast<const WCHAR*>(m_name));
        *length = static_cast<ULONG>(m_name.GetLength() * sizeof(WCHAR));
        return true;
    }

    void FreeLogonInfo(void*, ULONG) override {}
    int GetTokenStrength() override { return TokenStrengthPackage; }
    ULONG GetPackageId() override { return g_zelPka.id; }
    bool AllowsNetworkFallback() override { return true; }

private:
    VUnicodeString m_name;
};
}

LsaAuthPackage::LsaAuthPackage(const char* logonProcessName, IClientSession* session, IUser* user)
    : m_session(session), m_user(user), m_logonProcessName(logonProcessName)
{
    if (m_session != nullptr)
        m_session->AddRef();
    m_user->AddRef();
    m_lsa = RegisterLogonProcess();
}

LsaAuthPackage::~LsaAuthPackage()
{
    m_user->Release();
    if (m_session != nullptr)
        m_session->Release();
}

LsaAuthPackage* LsaAuthPackage::Create(const char* packageName, const char* logonProcessName, IUser* user)
{
    if (std::strcmp(packageName, kZelPkaName) == 0)
    {
        if (g_zelAuthFirst)
        {
            auto package = std::make_unique<LsaZelAuthPackage>(logonProcessName, user);
            if (package->IsValid())
                return package.release();
            g_zelAuthFirst = false;
        }
        return new LsaZelPkaPackage(logonProcessName, user);
    }
    if (std::strcmp(packageName, kMsvPackageName) == 0)
        return new LsaMsPasswordPackage(logonProcessName, nullptr, user);
    return nullptr;
}

HANDLE LsaAuthPackage::RegisterLogonProcess()
{
    m_lastError.Reset(0);
    if (t_lsaHandle != nullptr)
        return t_lsaHandle;
    try
    {
        VTokenPrivileges privileges;
        LUID_AND_ATTRIBUTES& tcb = privileges[privileges.Add()];
        if (!LookupPrivilegeValueW(nullptr, SE_TCB_NAME, &tcb.Luid))
        {
            m_lastError.Reset(::GetLastError());
            return nullptr;
        }
        tcb.Attributes = SE_PRIVILEGE_ENABLED;
        if (!privileges.Enable(false, false))
        {
            m_lastError.Reset(::GetLastError());
            return nullptr;
        }
        LSA_STRING name = MakeLsaString(m_logonProcessName);
        LSA_OPERATIONAL_MODE mode = 0;
        HANDLE handle = nullptr;
        const NTSTATUS status = LsaRegisterLogonProcess(&name, &handle, &mode);
        if (status != 0)
        {
            m_lastError.Reset(MSG_LOGON_REGISTER_FAILED);
            m_lastError.AddString(VReportMessageParams(LsaNtStatusToWinError(status)).GetTextOneLine());
            return nullptr;
        }
        t_lsaHandle = handle;
    }
    catch (const VTokenPrivilegesRestoreError& error)
    {
        m_lastError.Reset(error.GetError());
    }
    return t_lsaHandle;
}

NTSTATUS LsaAuthPackage::LookupPackage(const char* name, ULONG* id)
{
    LSA_STRING package = MakeLsaString(name);
    return LsaLookupAuthenticationPackage(t_lsaHandle, &package, id);
}

void LsaAuthPackage::RecordStatus(DWORD messageId, const char* packageName, NTSTATUS status)
{
    m_lastError.Reset(messageId);
    m_lastError.AddStringA(packageName);
    m_lastError.AddString(VReportMessageParams(LsaNtStatusToWinError(status)).GetTextOneLine());
}

void LsaAuthPackage::FreeLogonInfo(void* buffer, ULONG)
{
    delete[] static_cast<BYTE*>(buffer);
}

void LsaAuthPackage::OnProfileBuffer(void* profile, ULONG)
{
    if (profile != nullptr)
        m_user->SetLogonProfile(static_cast<const MSV1_0_INTERACTIVE_PROFILE*>(profile));
}

void LsaAuthPackage::PrepareToken(HANDLE& token)
{
    // Systems without elevation answer ERROR_INVALID_PARAMETER: the token is already the full one.
    DWORD type = 0;
    DWORD needed = 0;
    if (!GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &needed) &&
        ::GetLastError() != ERROR_INVALID_PARAMETER)
    {
        VReportMessageParams message(::GetLastError());
        LogUserEvent(m_user, 1, message);
    }
}

void LsaAuthPackage::GetExtraGroup(SID_AND_ATTRIBUTES* group, ULONG)
{
    group->Sid = nullptr;
    group->Attributes = 0;
}

void LsaAuthPackage::SetUserToken(HANDLE token, int strength)
{
    m_user->SetToken(token, strength);
}

bool LsaAuthPackage::LogonUser(const char* origin)
{
    void* buffer = nullptr;
    ULONG length = 0;
    if (!BuildLogonInfo(&buffer, &length))
        return false;

    TOKEN_SOURCE source {};
    std::memcpy(source.SourceName, static_cast<const char*>(m_logonProcessName),
                m_logonProcessName.GetLength() < TOKEN_SOURCE_LENGTH ? m_logonProcessName.GetLength() + 1
                                                                     : TOKEN_SOURCE_LENGTH);
    AllocateLocallyUniqueId(&source.SourceIdentifier);

    const ULONG extra = GetExtraGroupCount();
    std::vector<BYTE> groupsBlock(sizeof(TOKEN_GROUPS) + (extra + 1) * sizeof(SID_AND_ATTRIBUTES));
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(groupsBlock.data());
    for (ULONG i = 0; i < extra; ++i)
        GetExtraGroup(&groups->Groups[i], i);
    VSid remoteInteractive(SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY, 1, SECURITY_REMOTE_LOGON_RID);
    groups->Groups[extra].Sid = remoteInteractive.Get();
    groups->Groups[extra].Attributes = kGroupAttributes;
    groups->GroupCount = extra + 1;

    LSA_STRING originName = MakeLsaString(origin != nullptr ? origin : "");
    ULONG logonType = GetLogonType();
    for (;;)
    {
        void* profile = nullptr;
        ULONG profileLength = 0;
        LUID logonId {};
        HANDLE token = nullptr;
        QUOTA_LIMITS quotas {};
        NTSTATUS subStatus = 0;
        const VTime start;
        const NTSTATUS status = LsaLogonUser(t_lsaHandle, &originName, static_cast<SECURITY_LOGON_TYPE>(logonType),
                                             GetPackageId(), buffer, length, groups, &source, &profile,
                                             &profileLength, &logonId, &token, &quotas, &subStatus);
        LogTiming(start);
        if (status == 0)
        {
            FreeLogonInfo(buffer, length);
            OnProfileBuffer(profile, profileLength);
            PrepareToken(token);
            SetUserToken(token, GetTokenStrength());
            if (profile != nullptr)
                LsaFreeReturnBuffer(profile);
            return true;
        }
        DWORD error = LsaNtStatusToWinError(status);
        if (subStatus != 0)
        {
            error = LsaNtStatusToWinError(subStatus);
            if (error == kErrorMrMidNotFound)
                error = static_cast<DWORD>(subStatus);
        }
        m_lastError.Reset(error);
        if (error == ERROR_LOGON_TYPE_NOT_GRANTED && logonType == 2 && AllowsNetworkFallback())
        {
            LogNetworkFallback();
            logonType = 3;
            continue;
        }
        FreeLogonInfo(buffer, length);
        return false;
    }
}

void LsaAuthPackage::LogTiming(const VTime& start)
{
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        if (config->m_logTopicDebugLevel.GetValue() < 3)
            return;
    }
    FILETIME before;
    FILETIME after;
    start.GetFileTime(&before);
    VTime().GetFileTime(&after);
    const ULONGLONG from = (static_cast<ULONGLONG>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
    const ULONGLONG to = (static_cast<ULONGLONG>(after.dwHighDateTime) << 32) | after.dwLowDateTime;
    VReportMessageParams message(MSG_LOGON_CALL_TIMING);
    message.AddFormatted(u"%1!05d!", m_user->GetSessionId());
    message.AddString(u"LsaLogonUser");
    message.AddString(VFormatElapsedTime(to > from ? to - from : 0));
    LogUserEvent(m_user, 3, message);
}

void LsaAuthPackage::LogNetworkFallback()
{
    VUnicodeString account;
    m_user->GetAccountName(account);
    VReportMessageParams message(MSG_LOGON_NETWORK_FALLBACK);
    message.AddFormatted(u"%1!05d!", m_user->GetSessionId());
    message.AddString(account);
    LogUserEvent(m_user, 3, message);
}

LsaMsPasswordPackage::LsaMsPasswordPackage(const char* logonProcessName, IClientSession* session, IUser* user)
    : LsaAuthPackage(logonProcessName, session, user), m_password(u"", Str::Sensitive)
{
    if (IsValid())
        LookupMsvPackage();
}

LsaMsPasswordPackage::~LsaMsPasswordPackage() = default;

void LsaMsPasswordPackage::LookupMsvPackage()
{
    if (g_msv.state == 0)
    {
        ULONG id = 0;
        g_msv.status = LookupPackage(kMsvPackageName, &id);
        g_msv.id = id;
        g_msv.state = g_msv.status == 0 ? 2 : 1;
    }
    if (g_msv.state != 2)
        RecordStatus(MSG_LOGON_PACKAGE_LOOKUP_FAILED, kMsvPackageName, g_msv.status);
}

ULONG LsaMsPasswordPackage::GetPackageId()
{
    return g_msv.id;
}

int LsaMsPasswordPackage::GetTokenStrength()
{
    return TokenStrengthMsv1_0;
}

bool LsaMsPasswordPackage::BuildLogonInfo(void** buffer, ULONG* length)
{
    VUnicodeString domain;
    VUnicodeString user;
    m_user->GetLogonDomainName(domain);
    m_user->GetLogonUserName(user);
    const size_t header = sizeof(MSV1_0_INTERACTIVE_LOGON);
    const size_t total =
        header + (domain.GetLength() + user.GetLength() + m_password.GetLength()) * sizeof(WCHAR);
    auto* block = new BYTE[total]();
    auto* logon = reinterpret_cast<MSV1_0_INTERACTIVE_LOGON*>(block);
    logon->MessageType = MsV1_0InteractiveLogon;
    size_t offset = header;
    auto place = [&](UNICODE_STRING& target, const VUnicodeString& text)
    {
        const size_t bytes = text.GetLength() * sizeof(WCHAR);
        std::memcpy(block + offset, static_cast<const WCHAR*>(text), bytes);
        target.Length = static_cast<USHORT>(bytes);
        target.MaximumLength = static_cast<USHORT>(bytes);
        target.Buffer = reinterpret_cast<WCHAR*>(block + offset);
        offset += bytes;
    };
    place(logon->LogonDomainName, domain);
    place(logon->UserName, user);
    place(logon->Password, m_password);
    *buffer = block;
    *length = static_cast<ULONG>(total);
    return true;
}

void LsaMsPasswordPackage::FreeLogonInfo(void* buffer, ULONG length)
{
    // The block holds the password.
    explicit_bzero(buffer, length);
    LsaAuthPackage::FreeLogonInfo(buffer, length);
}

ULONG LsaMsPasswordPackage::GetExtraGroupCount()
{
    if (!m_user->HasTokenUserSid() || !m_user->IsUserDatabaseUser())
        return 0;
    return 1 + m_user->GetUserDatabaseGroupCount();
}

void LsaMsPasswordPackage::GetExtraGroup(SID_AND_ATTRIBUTES* group, ULONG index)
{
    if (!m_extraGroupsBuilt)
    {
        m_extraGroupsBuilt = true;
        VSid own;
        own.Set(m_user->GetTokenUserSid());
        m_extraGroups.push_back(own);
        for (DWORD i = 0; i < m_user->GetUserDatabaseGroupCount(); ++i)
        {
            VSid sid;
            m_user->GetUserDatabaseGroupSid(sid, i);
            m_extraGroups.push_back(sid);
        }
    }
    group->Sid = m_extraGroups.at(index).Get();
    group->Attributes = kGroupAttributes;
}

bool LsaMsPasswordPackage::LogonUserWithPassword(const char* origin, const VUnicodeString& password)
{
    return LogonWithPassword(origin, password, true);
}

bool LsaMsPasswordPackage::LogonWithPassword(const char* origin, const VUnicodeString& password,
                                             bool checkDatabasePassword)
{
    m_password = password;
    VUnicodeString clientName;
    m_user->GetClientUserName(clientName);
    VUnicodeString domain;
    VUnicodeString userPart;
    VSplitAccountName(clientName, domain, userPart);
    VUnicodeString localUserName;
    bool database = false;
    if (m_session != nullptr && domain.IsEmpty())
    {
        CorvaneConfigRef config(m_session->GetConfiguration());
        IUserDatabase* users = config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
        if (m_user->IsUserDatabaseUser())
        {
            database = true;
            if (checkDatabasePassword && (users == nullptr || !users->VerifyPassword(userPart, password)))
            {
                m_lastError.Reset(MSG_LOGON_DATABASE_BAD_PASSWORD);
                return false;
            }
            localUserName = config->m_userDatabaseLocalUserName.GetValue();
            m_password = VUnicodeString(config->m_userDatabaseLocalUserPassword.GetValue(), Str::Sensitive);
        }
        else if (users != nullptr && users->IsEnabled())
        {
            VReportMessageParams message(MSG_LOGON_NOT_IN_DATABASE);
            message.AddString(userPart);
            VLogEvent event;
            event.SetTopic(3);
            event.SetSessionId(m_user->GetSessionId());
            event.SetUserName(userPart);
            event.SetMessage(message);
            event.Log();
        }
    }
    if (LsaAuthPackage::LogonUser(origin))
        return true;
    if (m_lastError.GetMessageId() == ERROR_LOGON_TYPE_NOT_GRANTED)
    {
        LogNetworkFallback();
        VUnicodeString user;
        VUnicodeString logonDomain;
        m_user->GetLogonUserName(user);
        m_user->GetLogonDomainName(logonDomain);
        HANDLE token = nullptr;
        if (LogonUserW(user, logonDomain, m_password, LOGON32_LOGON_NETWORK_CLEARTEXT, LOGON32_PROVIDER_DEFAULT,
                       &token))
        {
            PrepareToken(token);
            SetUserToken(token, TokenStrengthNetworkCleartext);
            m_lastError.Reset(0);
            return true;
        }
        m_lastError.Reset(::GetLastError());
    }
    if (database)
    {
        const VUnicodeString reason(m_lastError.GetTextOneLine());
        m_lastError.Reset(MSG_LOGON_DATABASE_ACCOUNT_FAILED);
        m_lastError.AddString(localUserName);
        m_lastError.AddString(reason);
    }
    return false;
}
