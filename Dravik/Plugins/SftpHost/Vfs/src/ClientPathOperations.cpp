// The operations of the file system that take client paths. Each one translates the client path, checks the
// user's right on the virtual root it lies in, performs the real-path operation as the user and confined to that
// root, and leaves the reason of a failure in the last error. The operations that change the directory tree fire
// the file events after the impersonation has ended.

#include "Vfs/SftpDirectoryHandle.h"
#include "Vfs/SftpVirtualRootHandle.h"
#include "Vfs/VirtualFileSystem.h"

#include "Server/Logon/IUser.h"
#include "Server/Logon/UserImpersonation.h"

#include "Config/CorvaneConfig.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "Core/VTextConversion.h"

#include "Win32/Errors.h"

#include <memory>

namespace
{
// The message of the top pseudo-directory: valid, but no real path.
constexpr DWORD kTopPseudoDirectory = 0xA129004A;
constexpr DWORD kSftpOpenReadData = 0x1;
constexpr DWORD kSftpOpenWriteData = 0x2;
constexpr DWORD kSftpOpenAppendData = 0x4;
constexpr DWORD kSftpOpenReadAttributes = 0x80;
constexpr DWORD kSftpOpenWriteAttributes = 0x100;

// The session's user for one operation, with a reference.
class OperationUser
{
public:
    explicit OperationUser(VirtualFileSystem& fileSystem)
    {
        if (!fileSystem.GetUser(&m_user))
            m_user = nullptr;
    }
    ~OperationUser()
    {
        if (m_user != nullptr)
            m_user->Release();
    }
    OperationUser(const OperationUser&) = delete;
    OperationUser& operator=(const OperationUser&) = delete;

    IUser* Get() const { return m_user; }

private:
    IUser* m_user = nullptr;
};

// Impersonates the user for a scope; without a user there is nobody to act for and the operation is refused.
class OperationImpersonation
{
public:
    explicit OperationImpersonation(IUser* user)
    {
        if (user != nullptr)
            m_impersonation = std::make_unique<UserImpersonation>(user);
    }
    bool HasUser() const { return m_impersonation != nullptr; }

private:
    std::unique_ptr<UserImpersonation> m_impersonation;
};

bool FireOnError(IVirtualFileSystemConfig* owner)
{
    CorvaneConfig* config = owner->GetConfiguration();
    if (config == nullptr)
        return false;
    const bool fire = config->m_fireFileTriggersOnError.GetValue();
    config->Release();
    return fire;
}

// Whether the client path names something directly under the top pseudo-directory: no "/" after its first
// character.
bool IsDirectlyUnderTop(const VString& path)
{
    const char* text = path;
    for (size_t i = 1; i < path.GetLength(); ++i)
        if (text[i] == '/')
            return false;
    return true;
}
}

bool IsCreatingDisposition(DWORD openFlags)
{
    const DWORD disposition = openFlags & SftpOpenDispositionMask;
    return disposition == SftpOpenCreateNew || disposition == SftpOpenCreateTruncate ||
           disposition == SftpOpenOrCreate || disposition == 5;
}

DWORD VirtualFileSystem::AttributeReadAccess(DWORD flags)
{
    return (flags & 0xC0) != 0 ? 0x20080 : 0x80;
}

DWORD VirtualFileSystem::AttributeWriteRights(DWORD flags)
{
    DWORD rights = 0;
    if (flags & 0x80)
        rights |= 0x80000;
    if (flags & 0x40)
        rights |= 0x40000;
    if (flags & (0x8 | 0x10 | 0x20 | 0x200))
        rights |= 0x100;
    if (flags & 0x1)
        rights |= 0x2;
    return rights;
}

bool VirtualFileSystem::HasRight(IUser* user, int rootIndex, DWORD right)
{
    if (rootIndex < 0)
        return true;
    VSecurityDescriptor accessList(m_roots[static_cast<size_t>(rootIndex)].accessList);
    if (user != nullptr && user->IsAccessAllowed(accessList, right))
        return true;
    SetLastWindowsError(ERROR_ACCESS_DENIED);
    return false;
}

// The common translation of the operations: the top pseudo-directory and a missing file can each be reported
// as another error (0: as they are).
namespace
{
struct TranslationErrors
{
    DWORD top;
    DWORD notFound;
};
}

static bool TranslateAs(VirtualFileSystem& fileSystem, VString& path, int& rootIndex, TranslationErrors errors)
{
    if (fileSystem.TranslatePath(path, &rootIndex))
        return true;
    const DWORD error = fileSystem.GetLastError().GetMessageId();
    if (error == kTopPseudoDirectory && errors.top != 0)
        fileSystem.SetLastWindowsError(errors.top);
    else if (error == ERROR_FILE_NOT_FOUND && errors.notFound != 0)
        fileSystem.SetLastWindowsError(errors.notFound);
    return false;
}

bool VirtualFileSystem::DeleteFile(const VString& path)
{
    OperationUser user(*this);
    VString real(path);
    int rootIndex = -1;
    VUnicodeString alias;
    bool result = false;
    {
        OperationImpersonation impersonation(user.Get());
        if (!impersonation.HasUser())
            SetLastWindowsError(ERROR_ACCESS_DENIED);
        else if (TranslateAs(*this, real, rootIndex, {ERROR_ACCESS_DENIED, 0}) &&
                 HasRight(user.Get(), rootIndex, VirtualRootDeleteFile))
        {
            if (rootIndex >= 0)
                alias = m_roots[static_cast<size_t>(rootIndex)].alias;
            VirtualRootScope scope(*this, rootIndex);
            result = DeleteFileAt(real);
        }
    }
    if (m_owner != nullptr && (result || FireOnError(m_owner)))
        FireFileEvent(u"File Delete", real, nullptr, alias);
    return result;
}

bool VirtualFileSystem::RemoveDirectory(const VString& path)
{
    OperationUser user(*this);
    VString real(path);
    int rootIndex = -1;
    VUnicodeString alias;
    bool result = false;
    {
        OperationImpersonation impersonation(user.Get());
        if (!impersonation.HasUser())
            SetLastWindowsError(ERROR_ACCESS_DENIED);
        else if (TranslateAs(*this, real, rootIndex, {ERROR_ACCESS_DENIED, 0}) &&
                 HasRight(user.Get(), rootIndex, VirtualRootRemoveDirectory))
        {
            if (rootIndex >= 0)
                alias = m_roots[static_cast<size_t>(rootIndex)].alias;
            VirtualRootScope scope(*this, rootIndex);
            result = RemoveDirectoryAt(real);
        }
    }
    if (m_owner != nullptr)
        FireFileEvent(u"Folder Delete", real, nullptr, alias);
    return result;
}

bool VirtualFileSystem::CreateDirectory(const VString& path, const SSH2::SftpAttrib& attributes)
{
    OperationUser user(*this);
    VString real(path);
    int rootIndex = -1;
    VUnicodeString alias;
    bool result = false;
    {
        OperationImpersonation impersonation(user.Get());
        if (!impersonation.HasUser())
            SetLastWindowsError(ERROR_ACCESS_DENIED);
        else if (!TranslateAs(*this, real, rootIndex, {ERROR_FILE_EXISTS, 0}))
        {
            // A new name directly under the top pseudo-directory would be a new root: not the client's to make.
            if (GetLastError().GetMessageId() == ERROR_FILE_NOT_FOUND && IsDirectlyUnderTop(path))
                SetLastWindowsError(ERROR_ACCESS_DENIED);
        }
        else if (HasRight(user.Get(), rootIndex, VirtualRootCreateDirectory))
        {
            if (rootIndex >= 0)
                alias = m_roots[static_cast<size_t>(rootIndex)].alias;
            SSH2::SftpAttrib masked(attributes);
            CorvaneConfig* config = m_owner != nullptr ? m_owner->GetConfiguration() : nullptr;
            MaskTimeAttributes(masked, config);
            if (config != nullptr)
                config->Release();
            VirtualRootScope scope(*this, rootIndex);
            result = CreateDirectoryAt(real, masked);
        }
    }
    if (m_owner != nullptr)
        FireFileEvent(u"Folder Create", real, nullptr, alias);
    return result;
}

bool VirtualFileSystem::GetPathAttributes(const VString& path, SSH2::SftpAttrib& attributes, DWORD flags)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    VString real(path);
    int rootIndex = -1;
    if (!TranslateAs(*this, real, rootIndex, {0, 0}))
    {
        if (GetLastError().GetMessageId() != kTopPseudoDirectory)
            return false;
        // The top pseudo-directory answers for itself.
        IDirectoryHandle* top = OpenDirectory(path);
        if (top == nullptr)
            return false;
        auto* handle = dynamic_cast<SftpHandle*>(top);
        const bool result = handle->GetAttributes(attributes, flags);
        SetLastError(handle->GetLastError());
        top->Release();
        return result;
    }
    if (!HasRight(user.Get(), rootIndex, VirtualRootReadAttributes))
        return false;
    VirtualRootScope scope(*this, rootIndex);
    return GetAttributes(real, attributes, flags);
}

bool VirtualFileSystem::GetLinkPathAttributes(const VString& path, SSH2::SftpAttrib& attributes, DWORD flags)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    VString real(path);
    int rootIndex = -1;
    if (!TranslateAs(*this, real, rootIndex, {0, 0}))
        return GetLastError().GetMessageId() == kTopPseudoDirectory && GetPathAttributes(path, attributes, flags);
    if (!HasRight(user.Get(), rootIndex, VirtualRootReadLinkAttributes))
        return false;
    VirtualRootScope scope(*this, rootIndex);
    return GetLinkAttributes(real, attributes, flags);
}

bool VirtualFileSystem::SetPathAttributes(const VString& path, const SSH2::SftpAttrib& attributes)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    VString real(path);
    int rootIndex = -1;
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!TranslateAs(*this, real, rootIndex, {ERROR_ACCESS_DENIED, 0}) ||
        !HasRight(user.Get(), rootIndex, VirtualRootWriteAttributes))
        return false;
    VirtualRootScope scope(*this, rootIndex);
    return SetAttributes(real, attributes);
}

bool VirtualFileSystem::ReadLink(const VString& path, VString& target)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    VString real(path);
    int rootIndex = -1;
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!TranslateAs(*this, real, rootIndex, {ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}) ||
        !HasRight(user.Get(), rootIndex, VirtualRootReadLink))
        return false;
    VirtualRootScope scope(*this, rootIndex);
    return ReadLinkAt(real, target);
}

bool VirtualFileSystem::CreateLink(const VString& linkPath, const VString& targetPath, DWORD symbolic)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    VString link(linkPath);
    int linkRoot = -1;
    if (!TranslateAs(*this, link, linkRoot, {ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}) ||
        !HasRight(user.Get(), linkRoot, VirtualRootCreateLink))
        return false;
    VString target(targetPath);
    int targetRoot = -1;
    if (!TranslateAs(*this, target, targetRoot, {ERROR_ACCESS_DENIED, 0}))
        return false;
    // A hard link gives the new name the existing file's data: the user must be able to read it there, and to
    // write it when its root lets the user write at all, else a link would widen what the user may do with it.
    if (!symbolic)
    {
        if (!HasRight(user.Get(), targetRoot, VirtualRootReadData))
            return false;
        bool linkGrantsWrite = true;
        if (linkRoot >= 0)
        {
            VSecurityDescriptor accessList(m_roots[static_cast<size_t>(linkRoot)].accessList);
            linkGrantsWrite = user.Get()->IsAccessAllowed(accessList, VirtualRootWriteData);
        }
        if (linkGrantsWrite && !HasRight(user.Get(), targetRoot, VirtualRootWriteData))
            return false;
    }
    VirtualRootScope scope(*this, linkRoot);
    return CreateLinkAt(link, target, symbolic);
}

bool VirtualFileSystem::RealPath(VString& path, SSH2::SftpAttrib& attributes)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    VString real(path);
    int rootIndex = -1;
    if (!TranslateAs(*this, real, rootIndex, {0, 0}))
    {
        if (GetLastError().GetMessageId() != kTopPseudoDirectory)
            return false;
        const VString asGiven(path);
        SetLastError(VReportMessageParams());
        path = "/";
        return GetPathAttributes(asGiven, attributes, 0x1);
    }
    if (!HasRight(user.Get(), rootIndex, VirtualRootResolvePath))
        return false;
    {
        VirtualRootScope scope(*this, rootIndex);
        if (!GetBasicAttributes(real, attributes))
            return false;
    }
    const bool converted = rootIndex < 0 ? DriveToClientPath(real) : ToClientPath(real, rootIndex);
    path = real;
    return converted;
}

bool VirtualFileSystem::GetDiskSpace(const VString& path, DiskSpaceInfo& info)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    VString real(path);
    int rootIndex = -1;
    if (!TranslateAs(*this, real, rootIndex, {0, 0}))
    {
        if (GetLastError().GetMessageId() != kTopPseudoDirectory)
            return false;
        SetLastError(VReportMessageParams());
        info = DiskSpaceInfo {};
        info.maximumNameLength = 255;
        return true;
    }
    if (!HasRight(user.Get(), rootIndex, VirtualRootDiskSpace))
        return false;
    VirtualRootScope scope(*this, rootIndex);
    return GetDiskSpaceAt(real, info);
}

bool VirtualFileSystem::PrepareRename(IUser* user, const VString& oldPath, const VString& newPath, DWORD flags,
                                      RenameInfo& info, VUnicodeString& alias)
{
    info.oldPath = oldPath;
    info.newPath = newPath;
    info.flags = flags;
    int oldRoot = -1;
    if (!TranslateAs(*this, info.oldPath, oldRoot, {ERROR_ACCESS_DENIED, 0}))
        return false;
    if (oldRoot >= 0)
        alias = m_roots[static_cast<size_t>(oldRoot)].alias;
    {
        const VFileInfo file(VConvertFromUTF8(info.oldPath, info.oldPath.GetLength()));
        info.isDirectory = file.Exists() && file.IsDirectory();
    }
    if (!HasRight(user, oldRoot, info.isDirectory ? VirtualRootRemoveDirectory : VirtualRootDeleteFile))
        return false;
    int newRoot = -1;
    if (!TranslateAs(*this, info.newPath, newRoot, {ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}) ||
        !HasRight(user, newRoot, info.isDirectory ? VirtualRootCreateDirectory : VirtualRootCreateFile))
        return false;
    if ((info.flags & VfsRenameOverwrite) && newRoot >= 0)
    {
        VSecurityDescriptor accessList(m_roots[static_cast<size_t>(newRoot)].accessList);
        if (!user->IsAccessAllowed(accessList, info.isDirectory ? VirtualRootRemoveDirectory : VirtualRootDeleteFile))
        {
            info.flags &= ~VfsRenameOverwrite;
            info.overwriteDropped = true;
        }
    }
    return true;
}

bool VirtualFileSystem::Rename(const VString& oldPath, const VString& newPath, DWORD flags)
{
    OperationUser user(*this);
    RenameInfo info;
    VUnicodeString alias;
    bool prepared = false;
    bool result = false;
    {
        OperationImpersonation impersonation(user.Get());
        if (!impersonation.HasUser())
            SetLastWindowsError(ERROR_ACCESS_DENIED);
        else
            prepared = PrepareRename(user.Get(), oldPath, newPath, flags, info, alias);
        if (prepared)
        {
            int rootIndex = FindRootByRealPath(info.oldPath);
            VirtualRootScope scope(*this, IsUnrestricted() ? -1 : rootIndex);
            result = RenameAt(info.oldPath, info.newPath, info.flags);
        }
    }
    const VReportMessageParams saved(GetLastError());
    if (prepared && m_owner != nullptr)
    {
        if (info.isDirectory)
            FireFileEvent(u"Folder Rename", info.newPath, info.oldPath, alias);
        else if (result || FireOnError(m_owner))
            FireFileEvent(u"File Rename", info.newPath, info.oldPath, alias);
    }
    // The target exists and the user may not replace it: that is a refusal, not a name clash.
    if (!result && info.overwriteDropped && saved.GetMessageId() == ERROR_ALREADY_EXISTS)
        SetLastWindowsError(ERROR_ACCESS_DENIED);
    else if (!result)
        SetLastError(saved);
    return result;
}

bool VirtualFileSystem::CopyFile(const VString& source, const VString& target, DWORD overwrite,
                                 SSH2::SftpAttrib& attributes)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    VString sourceReal(source);
    int sourceRoot = -1;
    if (!TranslateAs(*this, sourceReal, sourceRoot, {ERROR_ACCESS_DENIED, 0}) ||
        !HasRight(user.Get(), sourceRoot, VirtualRootReadData))
        return false;
    VString targetReal(target);
    int targetRoot = -1;
    if (!TranslateAs(*this, targetReal, targetRoot, {ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}) ||
        !HasRight(user.Get(), targetRoot, VirtualRootWriteData))
        return false;
    if (targetRoot >= 0)
    {
        SSH2::SftpAttrib existing(6);
        if (!GetBasicAttributes(targetReal, existing) && !HasRight(user.Get(), targetRoot, VirtualRootCreateFile))
            return false;
    }
    CorvaneConfig* config = m_owner != nullptr ? m_owner->GetConfiguration() : nullptr;
    MaskTimeAttributes(attributes, config);
    if (config != nullptr)
        config->Release();
    VirtualRootScope scope(*this, targetRoot);
    return CopyFileAt(sourceReal, targetReal, overwrite, attributes);
}

bool VirtualFileSystem::CheckOpenAccess(IUser* user, int rootIndex, DWORD desiredAccess, DWORD& openFlags,
                                        bool& dispositionChanged)
{
    dispositionChanged = false;
    if ((desiredAccess & kSftpOpenReadData) && !HasRight(user, rootIndex, VirtualRootReadData))
        return false;
    if ((desiredAccess & kSftpOpenReadAttributes) && !HasRight(user, rootIndex, VirtualRootReadAttributes))
        return false;
    const DWORD writing = kSftpOpenWriteData | kSftpOpenAppendData;
    if ((desiredAccess & writing) && !HasRight(user, rootIndex, VirtualRootWriteData))
        return false;
    if ((desiredAccess & kSftpOpenWriteAttributes) && !HasRight(user, rootIndex, VirtualRootWriteAttributes))
        return false;
    if (IsCreatingDisposition(openFlags) && !HasRight(user, rootIndex, VirtualRootCreateFile))
    {
        // Open-or-create without the right to create still opens what exists.
        if ((openFlags & SftpOpenDispositionMask) != SftpOpenOrCreate)
            return false;
        openFlags = (openFlags & ~SftpOpenDispositionMask) | SftpOpenExisting;
        dispositionChanged = true;
    }
    return true;
}

SftpHandle* VirtualFileSystem::OpenVirtualFile(const VString& path, DWORD openFlags, DWORD desiredAccess,
                                               SSH2::SftpAttrib& attributes, bool skipReceiptCheck)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const bool creating = IsCreatingDisposition(openFlags);
    VString real(path);
    int rootIndex = -1;
    if (!TranslateAs(*this, real, rootIndex, {0, 0}))
    {
        const DWORD error = GetLastError().GetMessageId();
        if (error == kTopPseudoDirectory)
            return dynamic_cast<SftpHandle*>(OpenDirectory(path));
        if (error == ERROR_FILE_NOT_FOUND && creating)
        {
            // A file that cannot be made where the client asked: refused when its folder is there to see.
            VString parent = VGetParentPath(path, false);
            int parentRoot = -1;
            const bool parentSeen = parent.IsEmpty() || TranslatePath(parent, &parentRoot) ||
                                    GetLastError().GetMessageId() == kTopPseudoDirectory;
            SetLastWindowsError(parentSeen ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        }
        return nullptr;
    }
    bool dispositionChanged = false;
    if (rootIndex >= 0 && !CheckOpenAccess(user.Get(), rootIndex, desiredAccess, openFlags, dispositionChanged))
        return nullptr;
    VirtualRootScope scope(*this, rootIndex);
    SftpHandle* handle = OpenFile(real, openFlags, desiredAccess, attributes, skipReceiptCheck, rootIndex);
    if (handle == nullptr && dispositionChanged && GetLastError().GetMessageId() == ERROR_FILE_NOT_FOUND)
        SetLastWindowsError(ERROR_ACCESS_DENIED);
    return handle;
}

SftpHandle* VirtualFileSystem::MakeDirectoryHandle(const VString& path)
{
    VString real(path);
    int rootIndex = -1;
    SftpHandle* handle = nullptr;
    if (!TranslatePath(real, &rootIndex))
    {
        if (GetLastError().GetMessageId() != kTopPseudoDirectory)
            return nullptr;
        handle = new SftpVirtualRootHandle(IsUnrestricted());
    }
    else
    {
        OperationUser user(*this);
        if (!HasRight(user.Get(), rootIndex, VirtualRootListDirectory))
            return nullptr;
        handle = new SftpDirectoryHandle();
    }
    handle->SetPath(real);
    handle->SetOwner(this);
    return handle;
}

IDirectoryHandle* VirtualFileSystem::CreateDirectoryHandle(const VString& path, bool watch,
                                                           IDirectoryChangeSink* sink, bool watchSubtree, int filter,
                                                           DWORD period)
{
    OperationUser user(*this);
    OperationImpersonation impersonation(user.Get());
    if (!impersonation.HasUser())
    {
        SetLastWindowsError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    SftpHandle* handle = MakeDirectoryHandle(path);
    if (handle == nullptr)
        return nullptr;
    auto* directory = dynamic_cast<IDirectoryHandle*>(handle);
    bool opened;
    {
        int rootIndex = FindRootByRealPath(handle->GetHandlePath());
        VirtualRootScope scope(*this, IsUnrestricted() ? -1 : rootIndex);
        opened = watch ? directory->WatchChanges(sink, watchSubtree, filter, period) : directory->Open();
    }
    if (!opened)
    {
        SetLastError(directory->GetLastError());
        directory->Release();
        return nullptr;
    }
    return directory;
}

IDirectoryHandle* VirtualFileSystem::OpenDirectory(const VString& path)
{
    return CreateDirectoryHandle(path, false, nullptr, false, 0, 0);
}

IDirectoryHandle* VirtualFileSystem::WatchDirectory(const VString& path, IDirectoryChangeSink* sink,
                                                    bool watchSubtree, int filter, DWORD period)
{
    return CreateDirectoryHandle(path, true, sink, watchSubtree, filter, period);
}

bool VirtualFileSystem::GetVolumeInformation(const VString& path, VArray<VVolumeIterator::VolumeInformation>& volumes)
{
    OperationUser user(*this);
    if (!path.IsEmpty())
    {
        VString real(path);
        int rootIndex = -1;
        if (!TranslateAs(*this, real, rootIndex, {ERROR_ACCESS_DENIED, 0}) ||
            !HasRight(user.Get(), rootIndex, VirtualRootVolumeInformation))
            return false;
        VVolumeIterator::VolumeInformation volume;
        if (!volume.LoadForPath(VConvertFromUTF8(real, real.GetLength())))
        {
            SetLastError(volume.lastError);
            return false;
        }
        VString mount = VConvertToUTF8(volume.mountPath, volume.mountPath.GetLength());
        if (!ToClientPath(mount, -1))
        {
            if (GetLastError().GetMessageId() == kTopPseudoDirectory)
                SetLastWindowsError(ERROR_ACCESS_DENIED);
            return false;
        }
        volume.mountPath = VConvertFromUTF8(mount, mount.GetLength());
        volumes.Add(volume);
        return true;
    }
    VVolumeIterator iterator;
    VVolumeIterator::VolumeInformation volume;
    while (iterator.Next(volume))
    {
        VString mount = VConvertToUTF8(volume.mountPath, volume.mountPath.GetLength());
        if (!ToClientPath(mount, -1))
            continue;
        VString real(mount);
        int rootIndex = -1;
        if (TranslatePath(real, &rootIndex) && rootIndex >= 0)
        {
            VSecurityDescriptor accessList(m_roots[static_cast<size_t>(rootIndex)].accessList);
            if (user.Get() == nullptr || !user.Get()->IsAccessAllowed(accessList, VirtualRootVolumeInformation))
                continue;
        }
        volume.mountPath = VConvertFromUTF8(mount, mount.GetLength());
        volumes.Add(volume);
    }
    if (iterator.GetLastError().GetMessageId() != 0)
    {
        SetLastError(iterator.GetLastError());
        return false;
    }
    return true;
}
