// The home directory when the virtual roots name none: the user's variables, the documents folder, the top of the
// roots, the system drive and the fixed drives, in that order, each refusal logged on the debug topic.

#include "Vfs/VirtualFileSystemWin32.h"

#include "VfsMessages.h"

#include "Core/VInterfacePtr.h"
#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/UserProfile.h"

namespace
{
constexpr int kTopicDebug = 3;

class HomeSearch
{
public:
    HomeSearch(VirtualFileSystemWin32& fileSystem, IUser* user, DWORD sessionId)
        : m_fileSystem(fileSystem), m_sessionId(sessionId)
    {
        user->GetAccountName(m_account);
    }

    // %1 the session, then the value when there is one, then the user.
    void Log(DWORD id, const VUnicodeString* value)
    {
        VReportMessageParams message = VfsMessage(id);
        message.AddFormatted(u"%1!05d!", m_sessionId);
        if (value != nullptr)
            message.AddString(*value);
        message.AddString(m_account);
        m_fileSystem.LogSessionMessage(message, kTopicDebug);
    }

    bool TryRealPath(const VUnicodeString& path)
    {
        return !path.IsEmpty() && m_fileSystem.TrySetHomeDirectory(ToRealPathForm(path), false);
    }

    // A variable's value as a client path, then as a real path (or only as a real path); refused or unset: logged.
    bool TryVariable(IUserEnvironment* environment, const WCHAR* name, bool clientPathFirst, DWORD refusal)
    {
        const WCHAR* found = environment->FindEnvironmentVariable(name);
        const VUnicodeString value(found != nullptr ? found : u"");
        if (!value.IsEmpty() &&
            ((clientPathFirst && m_fileSystem.TrySetHomeDirectory(VString(value), true)) || TryRealPath(value)))
            return true;
        Log(refusal, &value);
        return false;
    }

private:
    VirtualFileSystemWin32& m_fileSystem;
    DWORD m_sessionId;
    VUnicodeString m_account;
};
}

void VirtualFileSystemWin32::ResolveHomeDirectory()
{
    VString rootHome;
    if (GetRootHomeDirectory(rootHome))
    {
        // The roots' home is a client path in the client's current form; refused, the home stays as it was.
        TrySetHomeDirectory(rootHome, true);
        return;
    }
    SessionUser user(*this);
    if (user.Get() == nullptr || m_owner == nullptr)
        return;
    DWORD sessionId = 0;
    if (IClientSession* session = m_owner->GetClientSession(); session != nullptr)
    {
        sessionId = session->GetSessionId();
        session->Release();
    }
    HomeSearch search(*this, user.Get(), sessionId);
    const auto environment = VInterfacePtr<IUserEnvironment>::Adopt(user.Get()->GetUserEnvironment());

    if (environment != nullptr)
    {
        if (search.TryVariable(environment, u"DRAVIK_FILE_HOME", true, MSG_VFS_HOME_FILE_HOME_FAILED) ||
            search.TryVariable(environment, u"DRAVIK_SFTP_HOME", true, MSG_VFS_HOME_SFTP_HOME_FAILED) ||
            search.TryVariable(environment, u"DRAVIK_HOME", false, MSG_VFS_HOME_HOME_FAILED))
            return;
        WCHAR folder[MAX_PATH] = {};
        const HRESULT result = SHGetFolderPathW(nullptr, CSIDL_PERSONAL, user.Get()->GetToken(), 0, folder);
        if (SUCCEEDED(result) && search.TryRealPath(VUnicodeString(folder)))
            return;
        const VUnicodeString shown(SUCCEEDED(result)
                                       ? VUnicodeString(folder)
                                       : VUnicodeString(VReportMessageParams(static_cast<DWORD>(result))
                                                            .GetTextOneLine()));
        search.Log(MSG_VFS_HOME_DOCUMENTS_FAILED, &shown);
    }

    if (!IsMultipleRootsSupported())
    {
        TrySetHomeDirectory("/", true);
        return;
    }

    if (environment != nullptr &&
        search.TryVariable(environment, u"SystemDrive", false, MSG_VFS_HOME_SYSTEM_DRIVE_FAILED))
        return;

    VList<VUnicodeString> drives;
    if (GetDriveList(drives) != ERROR_SUCCESS)
        search.Log(MSG_VFS_HOME_NO_DRIVE_LIST, nullptr);
    bool anyFixed = false;
    VList<VUnicodeString>::Iterator it(drives);
    VUnicodeString drive;
    while (it.Next(drive))
    {
        if (GetDriveTypeW(drive) != DRIVE_FIXED)
            continue;
        anyFixed = true;
        if (TrySetHomeDirectory(VString(drive), false))
            return;
        search.Log(MSG_VFS_HOME_FIXED_DRIVE_FAILED, &drive);
    }
    if (!anyFixed)
        search.Log(MSG_VFS_HOME_NO_FIXED_DRIVES, nullptr);

    VString firstRoot;
    if (GetRoot(0, firstRoot, nullptr))
        TrySetHomeDirectory(firstRoot, true);
}
