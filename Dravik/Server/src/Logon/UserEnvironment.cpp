// Profiles, environment blocks, home folders and remembered network drives of logged-on users. Loads run on the
// server's worker pool: a packet on its completion port whose key is the handler.

#include "Server/Logon/UserEnvironment.h"

#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/UserImpersonation.h"
#include "Server/Logon/VUserWin32.h"

#include "LogonLog.h"
#include "LogonMessages.h"
#include "ServerMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VPath.h"
#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "Core/VSid.h"
#include "IO/VLogEvent.h"
#include "IO/VThreadPool.h"
#include "Triggers/VReplaceFirst.h"

#include "Win32/Win32.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{
constexpr int kTopicError = 0;
constexpr int kTopicDebug = 3;
constexpr int kTopicConnection = 100;

// The loaded profiles by account SID, and the lock over the table and every profile's state and waiting list.
// The table holds no reference: a profile leaves it when its count reaches 0.
std::recursive_mutex g_profileLock;
std::map<std::u16string, VWin32ProfileInfo*> g_profiles;

std::u16string KeyOf(const VUnicodeString& key)
{
    return std::u16string(static_cast<const WCHAR*>(key), key.GetLength());
}

// Where the value of a "NAME=value" string starts when its name is the one asked for (ignoring case), else -1.
int ValueOffset(const VUnicodeString& variable, const VUnicodeString& name)
{
    const int equals = variable.Find(u'=');
    if (equals < 0 || static_cast<size_t>(equals) != name.GetLength() ||
        variable.Left(static_cast<size_t>(equals)).CompareNoCase(name) != 0)
        return -1;
    return equals + 1;
}

VUnicodeString ErrorText(DWORD error, size_t limit)
{
    VReportMessageParams message(error);
    return VUnicodeString(message.GetTextOneLine()).Left(limit);
}

// The work packet of an environment load: the user and the sink each hold a reference until the worker is done.
struct EnvironmentPacket
{
    OVERLAPPED overlapped {};
    VUserWin32* user;
    IUserEnvironmentSink* sink;
    DWORD value;
};

// The work packet that releases a departed user's profile: unloading a profile is slow.
struct ProfileReleasePacket
{
    OVERLAPPED overlapped {};
    VWin32ProfileInfo* profile;
};

void OnProfileReleasePacket(DWORD, DWORD, OVERLAPPED* overlapped)
{
    auto* packet = reinterpret_cast<ProfileReleasePacket*>(overlapped);
    packet->profile->Release();
    delete packet;
}

}

bool VUserWin32::PostToWorkers(CompletionHandler handler, OVERLAPPED* overlapped)
{
    return PostQueuedCompletionStatus(GetDravik()->GetWorkerCompletionPort(), 0,
                                      reinterpret_cast<ULONG_PTR>(handler), overlapped) != FALSE;
}

VWin32ProfileInfo::VWin32ProfileInfo(DWORD sessionId, const VUnicodeString& key, const VUnicodeString& accountName,
                                     const VUnicodeString& userName, const VUnicodeString& profilePath,
                                     const VUnicodeString& logonServer)
    : m_sessionId(sessionId), m_key(key), m_accountName(accountName), m_userName(userName),
      m_profilePath(profilePath), m_logonServer(logonServer)
{
    m_profile.dwSize = sizeof(PROFILEINFOW);
    m_profile.dwFlags = PI_NOUI;
    m_profile.lpUserName = const_cast<WCHAR*>(static_cast<const WCHAR*>(m_userName));
    m_profile.lpProfilePath = m_profilePath.IsEmpty() ? nullptr : const_cast<WCHAR*>(static_cast<const WCHAR*>(m_profilePath));
    m_profile.lpServerName = m_logonServer.IsEmpty() ? nullptr : const_cast<WCHAR*>(static_cast<const WCHAR*>(m_logonServer));
    LogEvent(kTopicDebug, MSG_LOGON_ENVIRONMENT_LOADING, m_userName, m_logonServer, m_profilePath);
}

VWin32ProfileInfo::~VWin32ProfileInfo()
{
    const DWORD lastError = GetLastError();
    if (m_profile.hProfile != nullptr && !UnloadUserProfile(m_token, m_profile.hProfile))
        LogEvent(kTopicConnection, MSG_LOGON_PROFILE_UNLOAD_FAILED, m_accountName, ErrorText(GetLastError(), 255));
    m_state = 3;
    for (const Waiting& waiting : m_waiting)
    {
        waiting.user->Release();
        waiting.sink->Release();
    }
    if (m_token != INVALID_HANDLE_VALUE)
        CloseHandle(m_token);
    SetLastError(lastError);
}

void VWin32ProfileInfo::LogEvent(int topic, DWORD messageId, const WCHAR* insert1, const WCHAR* insert2,
                                 const WCHAR* insert3)
{
    VReportMessageParams message(messageId);
    message.AddFormatted(u"%1!05d!", m_sessionId);
    for (const WCHAR* insert : {insert1, insert2, insert3})
    {
        if (insert != nullptr)
            message.AddString(insert);
    }
    VLogEvent event;
    event.SetTopic(topic);
    event.SetSessionId(m_sessionId);
    event.SetMessage(message);
    event.Log();
}

ULONG VWin32ProfileInfo::Release()
{
    ULONG left;
    {
        std::lock_guard<std::recursive_mutex> guard(g_profileLock);
        left = VUnknown<IUnknown>::Release();
    }
    if (left == 0)
        delete this;
    return left;
}

// Only takes the profile out of the table; Release deletes it once the table lock is left.
void VWin32ProfileInfo::DeleteThis()
{
    g_profiles.erase(KeyOf(m_key));
}

void VWin32ProfileInfo::KeepLoaded(bool keep)
{
    std::lock_guard<std::recursive_mutex> guard(g_profileLock);
    if (keep && !m_keptLoaded)
    {
        m_keptLoaded = true;
        AddRef();
    }
}

void VWin32ProfileInfo::LoadProfile(HANDLE token, IUserEnvironment* user, IUserEnvironmentSink* sink, DWORD value)
{
    {
        std::unique_lock<std::recursive_mutex> guard(g_profileLock);
        if (m_state == 1)
        {
            user->AddRef();
            sink->AddRef();
            m_waiting.push_back({user, sink, value});
            return;
        }
        if (m_state != 0)
        {
            guard.unlock();
            user->CompleteLoad(0, 0, sink, value);
            return;
        }
        m_state = 1;
    }
    DWORD resultId = 0;
    DWORD error = 0;
    if (!DuplicateHandle(GetCurrentProcess(), token, GetCurrentProcess(), &m_token, 0, FALSE, DUPLICATE_SAME_ACCESS))
    {
        m_token = INVALID_HANDLE_VALUE;
        error = GetLastError();
        resultId = MSG_LOGON_PROFILE_FAILED;
    }
    else if (!LoadUserProfileW(m_token, &m_profile))
    {
        error = GetLastError();
        resultId = error == ERROR_NO_TOKEN ? MSG_LOGON_PROFILE_NO_TOKEN : MSG_LOGON_PROFILE_FAILED;
        m_profile.hProfile = nullptr;
    }
    else if (!BuildEnvironmentBlock(m_token))
    {
        resultId = MSG_LOGON_ENVIRONMENT_FAILED;
        error = GetLastError();
        if (error == 0)
            error = MSG_LOGON_ENVIRONMENT_EMPTY_VALUE;
    }
    // A failure is not kept: it may pass (a shortage of memory or descriptors, a session module that failed once),
    // so the account's next request loads afresh, and nothing of this attempt stays loaded meanwhile.
    if (resultId != 0)
    {
        if (m_profile.hProfile != nullptr)
            UnloadUserProfile(m_token, m_profile.hProfile);
        m_profile.hProfile = nullptr;
        m_environment.clear();
        if (m_token != INVALID_HANDLE_VALUE)
            CloseHandle(m_token);
        m_token = INVALID_HANDLE_VALUE;
    }
    LogEvent(kTopicDebug, MSG_LOGON_ENVIRONMENT_LOADED);
    // The requests that waited for this load take its result; one that comes after it starts a load of its own.
    // The load ends before anyone hears of it: a client told of a failure asks again at once, and its request must
    // not join the load that failed.
    std::vector<Waiting> waiting;
    {
        std::lock_guard<std::recursive_mutex> guard(g_profileLock);
        m_state = resultId == 0 ? 2 : 0;
        waiting.swap(m_waiting);
    }
    user->CompleteLoad(resultId, error, sink, value);
    for (const Waiting& request : waiting)
    {
        request.user->CompleteLoad(resultId, error, request.sink, request.value);
        request.user->Release();
        request.sink->Release();
    }
}

bool VWin32ProfileInfo::BuildEnvironmentBlock(HANDLE token)
{
    void* block = nullptr;
    if (!CreateEnvironmentBlock(&block, token, FALSE))
        return false;
    std::vector<VUnicodeString> variables;
    for (const WCHAR* entry = static_cast<const WCHAR*>(block); *entry != 0;
         entry += std::char_traits<WCHAR>::length(entry) + 1)
        variables.emplace_back(entry);
    ExpandEnvironmentReferences(variables);
    m_environment.clear();
    for (const VUnicodeString& variable : variables)
    {
        m_environment.insert(m_environment.end(), static_cast<const WCHAR*>(variable),
                             static_cast<const WCHAR*>(variable) + variable.GetLength());
        m_environment.push_back(0);
    }
    m_environment.push_back(0);
    return DestroyEnvironmentBlock(block) != FALSE;
}

VWin32ProfileInfo* AcquireUserProfileInfo(DWORD sessionId, PSID accountSid, const VUnicodeString& accountName,
                                          const VUnicodeString& userName, const VUnicodeString& profilePath,
                                          const VUnicodeString& logonServer)
{
    const VUnicodeString key = VSidToString(accountSid);
    std::lock_guard<std::recursive_mutex> guard(g_profileLock);
    auto found = g_profiles.find(KeyOf(key));
    if (found != g_profiles.end())
    {
        found->second->AddRef();
        return found->second;
    }
    auto* profile = new VWin32ProfileInfo(sessionId, key, accountName, userName, profilePath, logonServer);
    g_profiles[KeyOf(key)] = profile;
    return profile;
}

void ExpandEnvironmentReferences(std::vector<VUnicodeString>& variables)
{
    auto valueOf = [&variables](const VUnicodeString& name) -> VUnicodeString
    {
        for (const VUnicodeString& variable : variables)
        {
            const int offset = ValueOffset(variable, name);
            if (offset >= 0)
                return variable.Mid(static_cast<size_t>(offset));
        }
        return VUnicodeString();
    };
    for (VUnicodeString& variable : variables)
    {
        size_t position = 0;
        for (;;)
        {
            const int first = variable.Find(u'%', position);
            if (first < 0)
                break;
            const int second = variable.Find(u'%', static_cast<size_t>(first) + 1);
            if (second < 0)
                break;
            const VUnicodeString reference = variable.Mid(static_cast<size_t>(first), static_cast<size_t>(second - first + 1));
            const VUnicodeString value = valueOf(variable.Mid(static_cast<size_t>(first) + 1, static_cast<size_t>(second - first - 1)));
            if (value.IsEmpty())
            {
                position = static_cast<size_t>(second) + 1;
                continue;
            }
            position = static_cast<size_t>(VReplaceFirst(variable, reference, value, true, first));
        }
    }
}

bool IsAccessibleDirectory(const WCHAR* path)
{
    HANDLE handle = CreateFileW(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information {};
    const bool directory = GetFileInformationByHandle(handle, &information) &&
                           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    CloseHandle(handle);
    return directory;
}

bool VUserWin32::ShouldLoadUserEnvironment(CorvaneConfig* config)
{
    const int mode = config->m_loadUserEnvironment.GetValue();
    if (mode == 0)
        return false;
    if (mode == 1)
        return true;
    VUnicodeString roaming;
    GetRoamingProfilePath(roaming);
    if (roaming.IsEmpty())
        return true;
    VUnicodeString path(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\");
    path += VSidToString(GetSid());
    path += u"\\Preference";
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, path);
    VProfileStore store(true, &factory);
    DWORD preference = 0;
    return store.GetRootKey().GetDword(u"UserPreference", preference) && (preference & 1) == 0;
}

void VUserWin32::LoadUserEnvironment(IUserEnvironmentSink* sink, DWORD value)
{
    AddRef();
    sink->AddRef();
    auto* packet = new EnvironmentPacket;
    packet->user = this;
    packet->sink = sink;
    packet->value = value;
    if (PostToWorkers(&VUserWin32::OnLoadEnvironmentPacket, &packet->overlapped))
    {
        LogUserMessage(this, kTopicDebug, MSG_LOGON_ENVIRONMENT_QUEUED);
        return;
    }
    const DWORD error = GetLastError();
    delete packet;
    VReportMessageParams message(MSG_SERVER_OPERATION_FAILED);
    message.AddFormatted(u"%1!05d!", m_sessionId);
    message.AddString(u"ClientSessionWin32::SetupUserEnvironment[PostQueuedCompletionStatus]");
    message.AddString(ErrorText(error, 255));
    LogEvent(kTopicError, message);
    VReportMessageParams result(error);
    sink->OnUserEnvironment(&result, nullptr, value);
    sink->Release();
    Release();
}

void VUserWin32::OnLoadEnvironmentPacket(DWORD, DWORD, OVERLAPPED* overlapped)
{
    auto* packet = reinterpret_cast<EnvironmentPacket*>(overlapped);
    packet->user->LoadEnvironmentOnWorker(packet->sink, packet->value);
    packet->sink->Release();
    packet->user->Release();
    delete packet;
}

void VUserWin32::ReleaseProfile(VWin32ProfileInfo* profile)
{
    auto* packet = new ProfileReleasePacket;
    packet->profile = profile;
    if (PostToWorkers(&OnProfileReleasePacket, &packet->overlapped))
        return;
    delete packet;
    profile->Release();
}

void VUserWin32::LoadEnvironmentOnWorker(IUserEnvironmentSink* sink, DWORD value)
{
    m_lock->Lock();
    if (m_profile == nullptr)
    {
        VUnicodeString account;
        GetAccountName(account);
        m_profile = AcquireUserProfileInfo(m_sessionId, GetSid(), account, m_userName, m_profilePath, m_logonServer);
    }
    if (!m_endProcessesAtLogoff)
        m_profile->KeepLoaded(true);
    VWin32ProfileInfo* profile = m_profile;
    profile->AddRef();
    m_lock->Unlock();
    profile->LoadProfile(m_token, this, sink, value);
    profile->Release();
}

void VUserWin32::CompleteLoad(DWORD messageId, DWORD error, IUserEnvironmentSink* sink, DWORD value)
{
    if (messageId == 0)
    {
        DWORD drives;
        try
        {
            drives = ReconnectRememberedDrives();
        }
        catch (DWORD error)
        {
            drives = error;
        }
        if (drives != 0)
        {
            VReportMessageParams message(MSG_LOGON_DRIVES_FAILED);
            message.AddFormatted(u"%1!05d!", m_sessionId);
            message.AddString(ErrorText(drives, 255));
            LogEvent(kTopicConnection, message);
        }
        VReportMessageParams result;
        sink->OnUserEnvironment(&result, this, value);
        return;
    }
    VReportMessageParams message(messageId);
    message.AddFormatted(u"%1!05d!", m_sessionId);
    VUnicodeString account;
    GetAccountName(account);
    message.AddString(account);
    message.AddString(ErrorText(error, 255));
    LogEvent(kTopicConnection, message);
    sink->OnUserEnvironment(&message, nullptr, value);
}

DWORD VUserWin32::ReconnectRememberedDrives()
{
    UserImpersonation impersonation(this);
    HANDLE enumeration = nullptr;
    DWORD result = WNetOpenEnumW(RESOURCE_REMEMBERED, RESOURCETYPE_DISK, 0, nullptr, &enumeration);
    if (result != NO_ERROR)
        return result;
    std::vector<BYTE> buffer(16384);
    while (result == NO_ERROR)
    {
        DWORD count = 0xFFFFFFFF;
        DWORD size = 512;
        result = WNetEnumResourceW(enumeration, &count, buffer.data(), &size);
        if (result != NO_ERROR)
            break;
        const auto* entries = reinterpret_cast<NETRESOURCEW*>(buffer.data());
        for (DWORD index = 0; index < count; ++index)
        {
            NETRESOURCEW entry = entries[index];
            const WCHAR* local = entry.lpLocalName != nullptr ? entry.lpLocalName : u"<None>";
            const DWORD added = WNetAddConnection3W(nullptr, &entry, nullptr, nullptr, 0);
            if (added == NO_ERROR)
            {
                LogUserMessage(this, kTopicConnection, MSG_LOGON_DRIVE_RECONNECTED, {local, entry.lpRemoteName});
                continue;
            }
            VUnicodeString reason;
            if (added == ERROR_EXTENDED_ERROR)
            {
                DWORD providerError = 0;
                WCHAR description[257] = {};
                WCHAR provider[129] = {};
                WNetGetLastErrorW(&providerError, description, 256, provider, 128);
                reason = description;
            }
            else
                reason = ErrorText(added, 255);
            VReportMessageParams message(MSG_LOGON_DRIVE_RECONNECT_FAILED);
            message.AddFormatted(u"%1!05d!", m_sessionId);
            message.AddString(local);
            message.AddString(entry.lpRemoteName);
            message.AddString(reason);
            LogEvent(kTopicConnection, message);
        }
    }
    WNetCloseEnum(enumeration);
    return result == ERROR_NO_MORE_ITEMS ? NO_ERROR : result;
}

VUnicodeString VUserWin32::MapHomeDrive()
{
    if (m_homeDirectory.Left(2) != VUnicodeString(u"\\\\"))
        return m_homeDirectory;
    NETRESOURCEW resource {};
    resource.dwType = RESOURCETYPE_ANY;
    resource.lpLocalName = const_cast<WCHAR*>(static_cast<const WCHAR*>(m_homeDirectoryDrive));
    resource.lpRemoteName = const_cast<WCHAR*>(static_cast<const WCHAR*>(m_homeDirectory));
    const DWORD mapped = WNetAddConnection2W(&resource, nullptr, m_userName, 0);
    VReportMessageParams message(mapped == NO_ERROR ? MSG_LOGON_HOME_MAPPED : MSG_LOGON_HOME_MAP_FAILED);
    message.AddFormatted(u"%1!05d!", m_sessionId);
    message.AddString(m_homeDirectory);
    message.AddString(m_homeDirectoryDrive);
    message.AddString(m_userName);
    LogEvent(kTopicDebug, message);
    return m_homeDirectoryDrive + u"\\";
}

IUserEnvironment* VUserWin32::GetUserEnvironment()
{
    m_lock->Lock();
    IUserEnvironment* environment = m_profile != nullptr ? static_cast<IUserEnvironment*>(this) : nullptr;
    if (environment != nullptr)
        AddRef();
    m_lock->Unlock();
    return environment;
}

void VUserWin32::SetEndProcessesAtLogoff(bool end)
{
    m_endProcessesAtLogoff = end;
    m_lock->Lock();
    if (m_profile != nullptr && !end)
        m_profile->KeepLoaded(true);
    m_lock->Unlock();
}

HANDLE VUserWin32::GetProfileHandle()
{
    return m_profile != nullptr ? m_profile->GetProfileHandle() : nullptr;
}

const WCHAR* VUserWin32::GetEnvironmentBlock()
{
    return m_profile != nullptr ? m_profile->GetEnvironmentBlock() : nullptr;
}

const WCHAR* VUserWin32::FindEnvironmentVariable(const WCHAR* name)
{
    const WCHAR* entry = GetEnvironmentBlock();
    if (entry == nullptr)
        return nullptr;
    const VUnicodeString wanted(name);
    for (; *entry != 0; entry += std::char_traits<WCHAR>::length(entry) + 1)
    {
        // A string without '=' ends the block's variables.
        const VUnicodeString variable(entry);
        if (variable.Find(u'=') < 0)
            return nullptr;
        const int offset = ValueOffset(variable, wanted);
        if (offset >= 0)
            return entry + offset;
    }
    return nullptr;
}

bool VUserWin32::GetEnvironmentVariable(const WCHAR* name, VUnicodeString& out)
{
    const WCHAR* value = FindEnvironmentVariable(name);
    if (value == nullptr)
        return false;
    out = value;
    return true;
}

void VUserWin32::GetHomeDirectory(VUnicodeString& out)
{
    out.Empty();
    UserImpersonation impersonation(this);
    if (!m_cachedHomeDirectory.IsEmpty())
    {
        out = m_cachedHomeDirectory;
        return;
    }
    auto log = [this](DWORD messageId)
    {
        VReportMessageParams message(messageId);
        message.AddFormatted(u"%1!05d!", m_sessionId);
        LogEvent(kTopicDebug, message);
    };
    bool found = false;
    if (m_databaseUser != nullptr)
    {
        VUnicodeString folder;
        {
            CorvaneConfigRef config(GetDravik()->GetConfiguration());
            folder = config->m_userDatabaseHomeDirectory.GetValue();
        }
        if (!folder.IsEmpty())
        {
            VReplaceFirst(folder, u"%USER%", m_clientUserName, false, 0);
            if (!IsAccessibleDirectory(folder))
                VCreateDirectoryTree(folder);
            out = folder;
            found = true;
        }
    }
    if (!found)
    {
        VUnicodeString candidate;
        if (GetEnvironmentVariable(u"DRAVIK_HOME", candidate) && IsAccessibleDirectory(candidate))
            found = true;
        else
        {
            log(MSG_LOGON_HOME_VARIABLE_INVALID);
            candidate = MapHomeDrive();
            if (!candidate.IsEmpty() && IsAccessibleDirectory(candidate))
                found = true;
            else
            {
                log(MSG_LOGON_HOME_PROFILE_INVALID);
                WCHAR path[MAX_PATH] = {};
                if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, m_token, 0, path)) &&
                    IsAccessibleDirectory(path))
                {
                    candidate = path;
                    found = true;
                }
                else
                {
                    log(MSG_LOGON_HOME_DOCUMENTS_INVALID);
                    if (GetEnvironmentVariable(u"SystemDrive", candidate))
                    {
                        candidate += u"\\";
                        found = IsAccessibleDirectory(candidate);
                    }
                    if (!found)
                        log(MSG_LOGON_HOME_NOT_FOUND);
                }
            }
        }
        if (found)
            out = candidate;
    }
    if (!found)
        return;
    m_cachedHomeDirectory = out;
    VReportMessageParams message(MSG_LOGON_HOME_DIRECTORY);
    message.AddFormatted(u"%1!05d!", m_sessionId);
    message.AddString(out);
    message.AddString(m_userName);
    LogEvent(kTopicDebug, message);
}
