// The environment face of the user object and the home folder. This platform has no loadable user profiles yet:
// an environment load is answered with the profile failure, and the home folder comes from the logon profile.

#include "Server/Logon/UserEnvironment.h"

#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/UserImpersonation.h"
#include "Server/Logon/VUserWin32.h"

#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VPath.h"
#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "Core/VSid.h"
#include "Triggers/VReplaceAll.h"

#include "Win32/Win32.h"

namespace
{
constexpr int kTopicDebug = 3;
constexpr int kTopicConnection = 100;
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
    m_profileError = ERROR_NOT_SUPPORTED;
    CompleteLoad(MSG_LOGON_PROFILE_FAILED, sink, value);
}

void VUserWin32::CompleteLoad(DWORD messageId, IUserEnvironmentSink* sink, DWORD value)
{
    if (messageId == 0)
    {
        VReportMessageParams result;
        sink->OnUserEnvironment(&result, this, value);
        return;
    }
    VReportMessageParams message(messageId);
    message.AddFormatted(u"%1!05d!", m_sessionId);
    VUnicodeString account;
    GetAccountName(account);
    message.AddString(account);
    message.AddString(VUnicodeString(VReportMessageParams(m_profileError).GetTextOneLine()).Left(255));
    LogEvent(kTopicConnection, message);
    sink->OnUserEnvironment(&message, nullptr, value);
}

IUserEnvironment* VUserWin32::GetUserEnvironment()
{
    return nullptr;
}

void VUserWin32::SetEndProcessesAtLogoff(bool end)
{
    m_endProcessesAtLogoff = end;
}

HANDLE VUserWin32::GetProfileHandle()
{
    return nullptr;
}

const WCHAR* VUserWin32::GetEnvironmentBlock()
{
    return nullptr;
}

const WCHAR* VUserWin32::FindEnvironmentVariable(const WCHAR*)
{
    return nullptr;
}

bool VUserWin32::GetEnvironmentVariable(const WCHAR*, VUnicodeString&)
{
    return false;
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
            VReplaceAll(folder, u"%USER%", m_clientUserName, false, 0);
            if (!IsAccessibleDirectory(folder))
                VCreateDirectoryTree(folder);
            out = folder;
            found = true;
        }
    }
    if (!found)
    {
        out = m_homeDirectory;
        found = !out.IsEmpty() && IsAccessibleDirectory(out);
        if (!found)
            log(MSG_LOGON_HOME_NOT_FOUND);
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
