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

struct TranslationErrors
{
    DWORD top;      // what the top pseudo-directory is reported as; 0: as it is
    DWORD notFound; // what a missing file is reported as; 0: as it is
};

// Whether the root's access list grants the user the right; a root index of -1 (unrestricted) needs none.
bool RootAllows(const VirtualFileSystem& fileSystem, IUser* user, int rootIndex, DWORD right)
{
    if (rootIndex < 0)
        return true;
    VSecurityDescriptor accessList(fileSystem.GetRootEntry(rootIndex).accessList);
    return user != nullptr && user->IsAccessAllowed(accessList, right);
}

// One operation on a client path as the session's user: the user, impersonated until End, and the path
// translated to its real path and root. Without a user there is nobody to act for: every step is refused.
class PathOperation
{
public:
    PathOperation(VirtualFileSystem& fileSystem, const VString& path) : m_fileSystem(fileSystem), m_real(path)
    {
        if (!fileSystem.GetUser(&m_user))
            m_user = nullptr;
        if (m_user != nullptr)
            m_impersonation = std::make_unique<UserImpersonation>(m_user);
        else
            fileSystem.SetLastWindowsError(ERROR_ACCESS_DENIED);
    }
    ~PathOperation()
    {
        m_impersonation.reset();
        if (m_user != nullptr)
            m_user->Release();
    }
    PathOperation(const PathOperation&) = delete;
    PathOperation& operator=(const PathOperation&) = delete;

    // Translates the path, reporting the top pseudo-directory and a missing file as asked.
    bool Translate(TranslationErrors errors)
    {
        if (m_user == nullptr)
            return false;
        if (m_fileSystem.TranslatePath(m_real, &m_root))
            return true;
        const DWORD error = m_fileSystem.GetLastError().GetMessageId();
        if (error == kTopPseudoDirectory && errors.top != 0)
            m_fileSystem.SetLastWindowsError(errors.top);
        else if (error == ERROR_FILE_NOT_FOUND && errors.notFound != 0)
            m_fileSystem.SetLastWindowsError(errors.notFound);
        return false;
    }

    // Translates, then checks the right on the path's root (access denied without it).
    bool Translate(TranslationErrors errors, DWORD right) { return Translate(errors) && Allowed(m_root, right); }

    // Translates for a call that answers a missing name or folder by itself: the existence test waits for LookUp.
    bool TranslateLookingLater()
    {
        return m_user != nullptr && m_fileSystem.TranslatePath(m_real, &m_root, &m_pending);
    }
    // The existence test TranslateLookingLater left: false, with its answer as the last error, where the
    // translation would have failed.
    bool LookUp() { return m_fileSystem.LookUpTranslated(m_real, m_pending.rootIndex, m_pending.namesFolder); }

    bool Allowed(int rootIndex, DWORD right)
    {
        if (RootAllows(m_fileSystem, m_user, rootIndex, right))
            return true;
        m_fileSystem.SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }

    bool TopPseudoDirectory() const { return m_fileSystem.GetLastError().GetMessageId() == kTopPseudoDirectory; }
    // Events fire under the service's own identity.
    void End() { m_impersonation.reset(); }

    IUser* User() const { return m_user; }
    VString& Real() { return m_real; }
    int Root() const { return m_root; }
    VUnicodeString Alias() const
    {
        return m_root >= 0 ? m_fileSystem.GetRootEntry(m_root).alias : VUnicodeString();
    }

private:
    VirtualFileSystem& m_fileSystem;
    IUser* m_user = nullptr;
    std::unique_ptr<UserImpersonation> m_impersonation;
    VString m_real;
    int m_root = -1;
    VirtualFileSystem::PendingLookUp m_pending;
};

// The server's own times replace the client's when the settings say so.
void MaskTimes(IVirtualFileSystemConfig* owner, SSH2::SftpAttrib& attributes)
{
    CorvaneConfig* config = owner != nullptr ? owner->GetConfiguration() : nullptr;
    MaskTimeAttributes(attributes, config);
    if (config != nullptr)
        config->Release();
}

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
    if (RootAllows(*this, user, rootIndex, right))
        return true;
    SetLastWindowsError(ERROR_ACCESS_DENIED);
    return false;
}

bool VirtualFileSystem::DeleteFile(const VString& path)
{
    PathOperation operation(*this, path);
    bool result = false;
    if (operation.Translate({ERROR_ACCESS_DENIED, 0}, VirtualRootDeleteFile))
    {
        VirtualRootScope scope(*this, operation.Root());
        result = DeleteFileAt(operation.Real());
    }
    operation.End();
    if (m_owner != nullptr && (result || FireOnError(m_owner)))
        FireFileEvent(u"File Delete", operation.Real(), nullptr, operation.Alias());
    return result;
}

bool VirtualFileSystem::RemoveDirectory(const VString& path)
{
    PathOperation operation(*this, path);
    bool result = false;
    if (operation.Translate({ERROR_ACCESS_DENIED, 0}, VirtualRootRemoveDirectory))
    {
        VirtualRootScope scope(*this, operation.Root());
        result = RemoveDirectoryAt(operation.Real());
    }
    operation.End();
    if (m_owner != nullptr)
        FireFileEvent(u"Folder Delete", operation.Real(), nullptr, operation.Alias());
    return result;
}

bool VirtualFileSystem::CreateDirectory(const VString& path, const SSH2::SftpAttrib& attributes)
{
    PathOperation operation(*this, path);
    bool result = false;
    if (!operation.Translate({ERROR_FILE_EXISTS, 0}))
    {
        // A new name directly under the top pseudo-directory would be a new root: not the client's to make.
        if (GetLastError().GetMessageId() == ERROR_FILE_NOT_FOUND && IsDirectlyUnderTop(path))
            SetLastWindowsError(ERROR_ACCESS_DENIED);
    }
    else if (operation.Allowed(operation.Root(), VirtualRootCreateDirectory))
    {
        SSH2::SftpAttrib masked(attributes);
        MaskTimes(m_owner, masked);
        VirtualRootScope scope(*this, operation.Root());
        result = CreateDirectoryAt(operation.Real(), masked);
    }
    operation.End();
    if (m_owner != nullptr)
        FireFileEvent(u"Folder Create", operation.Real(), nullptr, operation.Alias());
    return result;
}

bool VirtualFileSystem::GetPathAttributes(const VString& path, SSH2::SftpAttrib& attributes, DWORD flags)
{
    PathOperation operation(*this, path);
    if (operation.Translate({0, 0}, VirtualRootReadAttributes))
    {
        VirtualRootScope scope(*this, operation.Root());
        return GetAttributes(operation.Real(), attributes, flags);
    }
    if (!operation.TopPseudoDirectory())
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

bool VirtualFileSystem::GetLinkPathAttributes(const VString& path, SSH2::SftpAttrib& attributes, DWORD flags)
{
    PathOperation operation(*this, path);
    if (operation.Translate({0, 0}, VirtualRootReadLinkAttributes))
    {
        VirtualRootScope scope(*this, operation.Root());
        return GetLinkAttributes(operation.Real(), attributes, flags);
    }
    return operation.TopPseudoDirectory() && GetPathAttributes(path, attributes, flags);
}

bool VirtualFileSystem::SetPathAttributes(const VString& path, const SSH2::SftpAttrib& attributes)
{
    PathOperation operation(*this, path);
    if (!operation.Translate({ERROR_ACCESS_DENIED, 0}, VirtualRootWriteAttributes))
        return false;
    VirtualRootScope scope(*this, operation.Root());
    return SetAttributes(operation.Real(), attributes);
}

bool VirtualFileSystem::ReadLink(const VString& path, VString& target)
{
    PathOperation operation(*this, path);
    if (!operation.Translate({ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}, VirtualRootReadLink))
        return false;
    VirtualRootScope scope(*this, operation.Root());
    return ReadLinkAt(operation.Real(), target);
}

bool VirtualFileSystem::CreateLink(const VString& linkPath, const VString& targetPath, DWORD symbolic)
{
    PathOperation link(*this, linkPath);
    if (!link.Translate({ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}, VirtualRootCreateLink))
        return false;
    VString target(targetPath);
    int targetRoot = -1;
    if (!TranslatePath(target, &targetRoot))
    {
        if (GetLastError().GetMessageId() == kTopPseudoDirectory)
            SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    // A hard link gives the new name the existing file's data: the user must be able to read it there, and to
    // write it when the link's root lets the user write, else a link would widen what the user may do with it.
    if (!symbolic && (!link.Allowed(targetRoot, VirtualRootReadData) ||
                      (RootAllows(*this, link.User(), link.Root(), VirtualRootWriteData) &&
                       !link.Allowed(targetRoot, VirtualRootWriteData))))
        return false;
    VirtualRootScope scope(*this, link.Root(), targetRoot);
    return CreateLinkAt(link.Real(), target, symbolic);
}

bool VirtualFileSystem::RealPath(VString& path, SSH2::SftpAttrib& attributes)
{
    PathOperation operation(*this, path);
    if (!operation.Translate({0, 0}, VirtualRootResolvePath))
    {
        if (!operation.TopPseudoDirectory())
            return false;
        const VString asGiven(path);
        SetLastError(VReportMessageParams());
        path = "/";
        return GetPathAttributes(asGiven, attributes, 0x1);
    }
    VString& real = operation.Real();
    {
        VirtualRootScope scope(*this, operation.Root());
        if (!GetBasicAttributes(real, attributes))
            return false;
    }
    const bool converted = operation.Root() < 0 ? DriveToClientPath(real) : ToClientPath(real, operation.Root());
    path = real;
    return converted;
}

bool VirtualFileSystem::GetDiskSpace(const VString& path, DiskSpaceInfo& info)
{
    PathOperation operation(*this, path);
    if (operation.Translate({0, 0}, VirtualRootDiskSpace))
    {
        VirtualRootScope scope(*this, operation.Root());
        return GetDiskSpaceAt(operation.Real(), info);
    }
    if (!operation.TopPseudoDirectory())
        return false;
    SetLastError(VReportMessageParams());
    info = DiskSpaceInfo {};
    info.maximumNameLength = 255;
    return true;
}

bool VirtualFileSystem::PrepareRename(IUser* user, const VString& oldPath, const VString& newPath, DWORD flags,
                                      RenameInfo& info, VUnicodeString& alias)
{
    info.oldPath = oldPath;
    info.newPath = newPath;
    info.flags = flags;
    int oldRoot = -1;
    if (!TranslatePath(info.oldPath, &oldRoot))
    {
        if (GetLastError().GetMessageId() == kTopPseudoDirectory)
            SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (oldRoot >= 0)
        alias = m_roots[static_cast<size_t>(oldRoot)].alias;
    {
        const VFileInfo file(VConvertFromUTF8(info.oldPath, info.oldPath.GetLength()));
        info.isDirectory = file.Exists() && file.IsDirectory();
    }
    const DWORD removeRight = info.isDirectory ? VirtualRootRemoveDirectory : VirtualRootDeleteFile;
    if (!HasRight(user, oldRoot, removeRight))
        return false;
    int newRoot = -1;
    if (!TranslatePath(info.newPath, &newRoot))
    {
        const DWORD error = GetLastError().GetMessageId();
        if (error == kTopPseudoDirectory || error == ERROR_FILE_NOT_FOUND)
            SetLastWindowsError(error == kTopPseudoDirectory ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (!HasRight(user, newRoot, info.isDirectory ? VirtualRootCreateDirectory : VirtualRootCreateFile))
        return false;
    info.oldRoot = oldRoot;
    info.newRoot = newRoot;
    if ((info.flags & VfsRenameOverwrite) && !RootAllows(*this, user, newRoot, removeRight))
    {
        info.flags &= ~VfsRenameOverwrite;
        info.overwriteDropped = true;
    }
    return true;
}

bool VirtualFileSystem::Rename(const VString& oldPath, const VString& newPath, DWORD flags)
{
    PathOperation operation(*this, oldPath);
    RenameInfo info;
    VUnicodeString alias;
    const bool prepared =
        operation.User() != nullptr && PrepareRename(operation.User(), oldPath, newPath, flags, info, alias);
    bool result = false;
    if (prepared)
    {
        VirtualRootScope scope(*this, info.oldRoot, info.newRoot);
        result = RenameAt(info.oldPath, info.newPath, info.flags);
    }
    operation.End();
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
    PathOperation from(*this, source);
    if (!from.Translate({ERROR_ACCESS_DENIED, 0}, VirtualRootReadData))
        return false;
    PathOperation to(*this, target);
    if (!to.Translate({ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND}, VirtualRootWriteData))
        return false;
    SSH2::SftpAttrib existing(6);
    if (to.Root() >= 0 && !GetBasicAttributes(to.Real(), existing) && !to.Allowed(to.Root(), VirtualRootCreateFile))
        return false;
    MaskTimes(m_owner, attributes);
    VirtualRootScope scope(*this, from.Root(), to.Root());
    return CopyFileAt(from.Real(), to.Real(), overwrite, attributes);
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
    PathOperation operation(*this, path);
    // What a path that does not translate answers.
    auto untranslated = [&]() -> SftpHandle* {
        if (operation.User() == nullptr)
            return nullptr;
        if (operation.TopPseudoDirectory())
            return dynamic_cast<SftpHandle*>(OpenDirectory(path));
        if (GetLastError().GetMessageId() == ERROR_FILE_NOT_FOUND && IsCreatingDisposition(openFlags))
        {
            // A file that cannot be made where the client asked: refused when its folder is there to see.
            VString parent = VGetParentPath(path, false);
            int parentRoot = -1;
            const bool parentSeen = parent.IsEmpty() || TranslatePath(parent, &parentRoot) ||
                                    GetLastError().GetMessageId() == kTopPseudoDirectory;
            SetLastWindowsError(parentSeen ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        }
        return nullptr;
    };
    // The open itself finds a missing name or folder: the name is looked at only when the open fails, and what that
    // look finds is then the answer, ahead of the root's rights and the open's own reasons, as it always was.
    if (!operation.TranslateLookingLater())
        return untranslated();
    bool dispositionChanged = false;
    SftpHandle* handle = nullptr;
    {
        VirtualRootScope scope(*this, operation.Root());
        if (operation.Root() < 0 ||
            CheckOpenAccess(operation.User(), operation.Root(), desiredAccess, openFlags, dispositionChanged))
            handle = OpenFile(operation.Real(), openFlags, desiredAccess, attributes, skipReceiptCheck,
                              operation.Root());
    }
    if (handle != nullptr)
        return handle;
    const VReportMessageParams openError(GetLastError());
    if (!operation.LookUp())
        return untranslated();
    SetLastError(openError);
    if (dispositionChanged && GetLastError().GetMessageId() == ERROR_FILE_NOT_FOUND)
        SetLastWindowsError(ERROR_ACCESS_DENIED);
    return nullptr;
}

IDirectoryHandle* VirtualFileSystem::CreateDirectoryHandle(const VString& path, bool watch,
                                                           IDirectoryChangeSink* sink, bool watchSubtree, int filter,
                                                           DWORD period)
{
    PathOperation operation(*this, path);
    if (operation.User() == nullptr)
        return nullptr;
    SftpHandle* handle = MakeDirectoryHandle(path);
    if (handle == nullptr)
        return nullptr;
    auto* directory = dynamic_cast<IDirectoryHandle*>(handle);
    bool opened;
    {
        VirtualRootScope scope(*this, IsUnrestricted() ? -1 : FindRootByRealPath(handle->GetHandlePath()));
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
        IUser* user = nullptr;
        if (!GetUser(&user))
            user = nullptr;
        const bool allowed = HasRight(user, rootIndex, VirtualRootListDirectory);
        if (user != nullptr)
            user->Release();
        if (!allowed)
            return nullptr;
        handle = new SftpDirectoryHandle();
    }
    handle->SetPath(real);
    handle->SetOwner(this);
    return handle;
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

namespace
{
// The client's form of a volume's mount path; false when it has none in this file system.
bool ClientMountPath(VirtualFileSystem& fileSystem, VVolumeIterator::VolumeInformation& volume)
{
    VString mount = VConvertToUTF8(volume.mountPath, volume.mountPath.GetLength());
    if (!fileSystem.ToClientPath(mount, -1))
        return false;
    volume.mountPath = VConvertFromUTF8(mount, mount.GetLength());
    return true;
}

// The volume of one client path, runs without impersonation: volumes are the machine's.
bool PathVolume(VirtualFileSystem& fileSystem, IUser* user, const VString& path,
                VArray<VVolumeIterator::VolumeInformation>& volumes)
{
    VString real(path);
    int rootIndex = -1;
    if (!fileSystem.TranslatePath(real, &rootIndex))
    {
        if (fileSystem.GetLastError().GetMessageId() == kTopPseudoDirectory)
            fileSystem.SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!RootAllows(fileSystem, user, rootIndex, VirtualRootVolumeInformation))
    {
        fileSystem.SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    VVolumeIterator::VolumeInformation volume;
    if (!volume.LoadForPath(VConvertFromUTF8(real, real.GetLength())))
    {
        fileSystem.SetLastError(volume.lastError);
        return false;
    }
    if (!ClientMountPath(fileSystem, volume))
    {
        if (fileSystem.GetLastError().GetMessageId() == kTopPseudoDirectory)
            fileSystem.SetLastWindowsError(ERROR_ACCESS_DENIED);
        return false;
    }
    volumes.Add(volume);
    return true;
}

// Every volume mounted in the file system that the user may query.
bool ListVolumes(VirtualFileSystem& fileSystem, IUser* user, VArray<VVolumeIterator::VolumeInformation>& volumes)
{
    VVolumeIterator iterator;
    VVolumeIterator::VolumeInformation volume;
    while (iterator.Next(volume))
    {
        if (!ClientMountPath(fileSystem, volume))
            continue;
        VString real = VConvertToUTF8(volume.mountPath, volume.mountPath.GetLength());
        int rootIndex = -1;
        if (fileSystem.TranslatePath(real, &rootIndex) &&
            !RootAllows(fileSystem, user, rootIndex, VirtualRootVolumeInformation))
            continue;
        volumes.Add(volume);
    }
    if (iterator.GetLastError().GetMessageId() != 0)
    {
        fileSystem.SetLastError(iterator.GetLastError());
        return false;
    }
    return true;
}
}

bool VirtualFileSystem::GetVolumeInformation(const VString& path, VArray<VVolumeIterator::VolumeInformation>& volumes)
{
    IUser* user = nullptr;
    if (!GetUser(&user))
        user = nullptr;
    const bool result = path.IsEmpty() ? ListVolumes(*this, user, volumes) : PathVolume(*this, user, path, volumes);
    if (user != nullptr)
        user->Release();
    return result;
}
