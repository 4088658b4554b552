// The session's table of virtual roots, built once from "Virtual Roots" for the logged-on user, and the home
// directory the roots (or the default search) give.

#include "Vfs/VirtualFileSystem.h"

#include "VfsMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VAcl.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/UserImpersonation.h"
#include "Triggers/ExpandFolderVariables.h"

#include "Win32/Errors.h"
#include "Win32/Security.h"

namespace
{
constexpr int kTopicAuthentication = 101;
constexpr int kTopicFileTransfer = 102;

// Gives 0 when there is no session, so log messages still have a number to show.
DWORD GetSessionNumber(IVirtualFileSystemConfig* owner)
{
    IClientSession* session = owner->GetClientSession();
    if (session == nullptr)
        return 0;
    const DWORD id = session->GetSessionId();
    session->Release();
    return id;
}

// Whether the access list's own entry for the user (not a group's) grants the home right.
bool GrantsHomeToUser(VSecurityDescriptor& accessList, PSID user)
{
    VAclIterator entries(accessList.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
        if ((mask & VirtualRootHome) != 0 && user != nullptr && EqualSid(sid, user))
            return true;
    return false;
}
}

VString ToRealPathForm(const VUnicodeString& path)
{
    // A folder of this machine's own form becomes the drive path that holds it.
    VString realPath(path);
    // An empty path passes through unchanged, and AddRoot later refuses it as not qualified.
    if (!realPath.IsEmpty() && realPath[0] == '/')
        LinuxToDrivePath(realPath, realPath);
    return realPath;
}

// The owner must not be null: BuildRoots uses it at once to fetch the configuration.
bool VirtualFileSystem::Configure(IVirtualFileSystemConfig* owner, VReportMessageParams& error)
{
    m_owner = owner;
    return BuildRoots(error);
}

// Builds the table from the configured roots the user may use, then settles the home. A root that
// cannot be added is logged and skipped; the method fails when there is no user, no root access or
// no home that translates, and then fills error and logs it.
bool VirtualFileSystem::BuildRoots(VReportMessageParams& error)
{
    error.Reset(0);
    CorvaneConfigRef config(m_owner->GetConfiguration());
    SessionUser user(*this);
    const DWORD sessionId = GetSessionNumber(m_owner);
    const VUnicodeString account = GetAccountName();
    VString explicitHome;
    VString groupHome;

    const VirtualRootArray roots = config->m_virtualRoots.GetValue();
    // With no roots configured at all, the session is unrestricted.
    if (roots.empty())
        SetUnrestricted(true);
    else if (user.Get() != nullptr)
    {
        bool unrestrictedSeen = false;
        for (const VirtualRoot& configured : roots)
        {
            VSecurityDescriptor accessList(configured.m_users.GetValue());
            if (!user.Get()->IsAccessAllowed(accessList, VirtualRootUse))
                continue;
            // Once a personal home is found, later roots are no longer considered for the home. A
            // root granted to the user's own entry beats one granted through a group, even if the
            // group's comes first; among group homes the first one stays.
            const bool homeRoot = explicitHome.IsEmpty() && user.Get()->IsAccessAllowed(accessList, VirtualRootHome);
            const bool ownHome = homeRoot && GrantsHomeToUser(accessList, user.Get()->GetTokenUserSid());

            // Created before the variables are expanded and lasts to the end of this pass, so
            // folder creation and the root checks also run within it.
            UserImpersonation impersonation(user.Get());
            VUnicodeString alias(configured.m_alias);
            VUnicodeString path(configured.m_path);
            ExpandFolderVariables(user.Get(), alias, path);
            // The home is named by the expanded alias: only a root of the table can be translated.
            if (ownHome)
                explicitHome = VString("/") + VString(alias);
            else if (homeRoot && groupHome.IsEmpty())
                groupHome = VString("/") + VString(alias);
            // An unrestricted entry is noted but gets no place in the table. Its alias may already
            // have been chosen as the home above.
            if (configured.IsUnrestricted() || configured.m_path.GetLength() <= 1)
            {
                unrestrictedSeen = true;
                continue;
            }
            const VString realPath = ToRealPathForm(path);

            // Looks at the configured path, since the expanded one no longer contains the
            // variable. Upper case makes "%user%" match too.
            VUnicodeString upper(configured.m_path);
            upper.MakeUpper();
            if (upper.Find(u"%USER%") >= 0 && config->m_autoCreateUserVirtualRootPath.GetValue())
            {
                const VUnicodeString widePath(realPath);
                const VFileInfo existing(widePath);
                const DWORD missing = existing.Exists() ? ERROR_SUCCESS : ::GetLastError();
                // Only a path reported as not found is created. Another error, such as access
                // denied, does not show that the folder is missing.
                if (missing == ERROR_FILE_NOT_FOUND || missing == ERROR_PATH_NOT_FOUND)
                {
                    const bool created = VCreateDirectoryTree(widePath);
                    // Read straight after the creation, before building the message can change it.
                    const DWORD createError = ::GetLastError();
                    VReportMessageParams message = VfsMessage(created ? MSG_VFS_ROOT_CREATED : MSG_VFS_ROOT_CREATE_FAILED);
                    message.AddFormatted(u"%1!05d!", sessionId);
                    message.AddString(widePath);
                    message.AddString(configured.m_alias);
                    message.AddString(alias);
                    message.AddString(account);
                    if (!created)
                        message.AddString(VReportMessageParams(createError).GetTextOneLine());
                    LogSessionMessage(message, kTopicFileTransfer);
                }
            }

            DWORD systemError = ERROR_SUCCESS;
            // Runs even if the creation above failed; the root is then refused here and gets its
            // own log line.
            if (!AddRoot(alias, VString("/") + VString(alias), realPath, accessList, systemError))
            {
                // Takes just the id and module of the stored error, so that the arguments can be
                // added in this message's order.
                VReportMessageParams message(m_lastError.GetMessageId(), m_lastError.GetModule());
                message.AddFormatted(u"%1!05d!", sessionId);
                message.AddString(configured.m_alias);
                message.AddString(alias);
                message.AddString(VUnicodeString(realPath));
                message.AddString(account);
                // systemError stays ERROR_SUCCESS when the root was refused by a rule of the table
                // and not by the system.
                message.AddString(VReportMessageParams(systemError).GetTextOneLine());
                LogSessionMessage(message, kTopicFileTransfer);
            }
        }
        SetUnrestricted(unrestrictedSeen);
    }
    // An unrestricted session sees this machine's one tree, with the roots' aliases at its top: there are no
    // roots of their own to show.
    if (IsUnrestricted())
        ClearMultipleRootsSupported();

    if (user.Get() == nullptr || !HasRootAccess())
        error = VfsMessage(MSG_VFS_NO_ROOTS);
    else
    {
        {
            // The inner block ends the impersonation before the home is checked and logged.
            UserImpersonation impersonation(user.Get());
            const VString home = explicitHome.IsEmpty() ? groupHome : explicitHome;
            if (!home.IsEmpty())
            {
                // A configured home is stored here without a check; GetHomeDirectory below tells
                // whether it translates. The default search in Initialize is used only when no
                // root gave one.
                m_rootHomeDirectory = home;
                m_homeDirectory = home;
            }
            else
                Initialize();
        }
        VString shown;
        if (GetHomeDirectory(shown))
        {
            LogHomeDirectory();
            return true;
        }
        error = VfsMessage(MSG_VFS_NO_HOME);
    }
    // Both failures come here, so their messages take the same two arguments.
    error.AddFormatted(u"%1!05d!", sessionId);
    error.AddString(account);
    LogSessionMessage(error, kTopicFileTransfer);
    return false;
}

// Adds a root after checking its virtual path, the form of its real path, duplicates and access,
// in that order, with the system calls last. The table changes only on success. systemError is
// written only when the folder cannot be reached or listed.
bool VirtualFileSystem::AddRoot(const VUnicodeString& alias, const VString& virtualPath, const VString& realPath,
                                const VSecurityDescriptor& accessList, DWORD& systemError)
{
    // A root at "/" must be the sole one: it is refused once the table has an entry or the session
    // is unrestricted, and after it no other root, such as "/pub", is accepted.
    const bool firstIsTop = m_roots.GetCount() > 0 && m_roots[0].virtualPath == "/";
    if (virtualPath.IsEmpty() || virtualPath[0] != '/' ||
        (virtualPath == "/" ? m_roots.GetCount() > 0 || IsUnrestricted() : firstIsTop))
    {
        SetLastError(VfsMessage(MSG_VFS_ROOT_INVALID));
        return false;
    }
    // The real path must be absolute: "\\server\share" and "C:\data" pass, while "C:data" and
    // "data" do not.
    const bool unc = realPath.GetLength() >= 3 && realPath[0] == '\\' && realPath[1] == '\\';
    const bool drive = realPath.GetLength() >= 3 && realPath[1] == ':' && realPath[2] == '\\';
    if (!unc && !drive)
    {
        SetLastError(VfsMessage(MSG_VFS_ROOT_NOT_QUALIFIED));
        return false;
    }
    for (size_t i = 0; i < m_roots.GetCount(); ++i)
    {
        // The first root keeps its virtual path, and a later one with the same path is refused.
        if (m_roots[i].virtualPath == virtualPath)
        {
            SetLastError(VfsMessage(MSG_VFS_ROOT_IN_USE));
            return false;
        }
    }
    SSH2::SftpAttrib attributes(6);
    // The second test is not made if the first fails, so m_lastError holds the error of the one
    // that failed.
    if (!GetBasicAttributes(realPath, attributes) || !CanOpenListing(realPath))
    {
        // Saved before the next line replaces m_lastError with the general message.
        systemError = m_lastError.GetMessageId();
        SetLastError(VfsMessage(MSG_VFS_ROOT_NOT_ACCESSIBLE));
        return false;
    }
    m_roots.Add(VirtualRootEntry {alias, virtualPath, realPath, accessList});
    return true;
}

// Sets the home only if the candidate translates and, unless it is a purely virtual folder, can be
// listed. On failure the old home stays. isClientPath tells whether the candidate is in the
// client's form or is a real path.
bool VirtualFileSystem::TrySetHomeDirectory(const VString& candidate, bool isClientPath)
{
    SessionUser user(*this);
    if (user.Get() == nullptr)
        return false;
    UserImpersonation impersonation(user.Get());
    // A client path may come in either form: canonical, or as the client sees it ("pub:/in").
    VString path(candidate);
    if (!isClientPath)
    {
        if (!DriveToClientPath(path))
            return false;
    }
    else if (IsMultipleRootsSupported() && !path.IsEmpty() && path[0] == '/' && !ClientToDrivePath(path, false))
        return false;
    DWORD flags = 0;
    if (!NormalizePath(path, flags) || path.IsEmpty() || path[0] != '/')
        return false;
    // With multiple roots a client path must have come out as drive-based or UNC; one that names
    // no root is refused.
    if (isClientPath && IsMultipleRootsSupported() && (flags & (NormalizeDriveBased | NormalizeUnc)) == 0)
        return false;

    VString real(path);
    if (isClientPath)
    {
        if (!MapToRealPath(real, nullptr))
        {
            // A folder that exists only in the virtual tree has no real path to list, so it is
            // accepted as it is.
            if (m_lastError.GetMessageId() != MSG_VFS_VIRTUAL_ONLY)
                return false;
            m_homeDirectory = path;
            return true;
        }
    }
    else
    {
        if (!UnrestrictedToRealPath(real))
            return false;
        // In a restricted session the real folder must exist and map back into one of the roots.
        // The home is then stored in that mapped form.
        if (!IsUnrestricted())
        {
            SSH2::SftpAttrib attributes(6);
            VString mapped(real);
            if (!GetBasicAttributes(real, attributes) || !RealToClientPath(mapped, -1))
                return false;
            path = mapped;
        }
    }
    if (!CanOpenListing(real))
        return false;
    m_homeDirectory = path;
    return true;
}

// Logs the home with the alias of the root that holds it. TranslatePath rewrites shown in place,
// so the log gets the translated path.
void VirtualFileSystem::LogHomeDirectory()
{
    VString home;
    if (!GetHomeDirectory(home))
        return;
    VString shown(home);
    int index = -1;
    VUnicodeString alias;
    if (!TranslatePath(shown, &index))
    {
        // No root holds this home, so it is shown as the top of the virtual tree. A path that
        // translates without a root index belongs to an unrestricted session.
        shown = "/";
        alias = u"<The virtual root>";
    }
    else if (index >= 0)
        alias = m_roots[static_cast<size_t>(index)].alias;
    else
        alias = u"<Unrestricted>";
    VReportMessageParams message = VfsMessage(MSG_VFS_HOME_DIRECTORY);
    message.AddFormatted(u"%1!05d!", GetSessionNumber(m_owner));
    PutFileName(message, shown);
    message.AddString(alias);
    message.AddString(GetAccountName());
    LogSessionMessage(message, kTopicAuthentication);
}
