/*
 * Carries out file system operations on real paths with Windows calls. Attribute work opens a
 * handle through the base class, uses it, copies its error and releases it; most other methods
 * make one system call and pass its result to CheckWindowsResult. Operations made of two steps,
 * such as creating a folder with client permissions or copying with attributes, undo the first
 * step when the second fails and report the second's error. Initialize needs the owner to be set
 * first.
 */
#include "Vfs/VirtualFileSystemWin32.h"

#include "Vfs/SftpFileHandle.h"

#include "VfsMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VVolumeIterator.h"
#include "Server/IClientSession.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/FileStat.h"
#include "Win32/Security.h"

VirtualFileSystemWin32::VirtualFileSystemWin32(int protocol) : VirtualFileSystem(protocol)
{
}

bool VirtualFileSystemWin32::SetAttributes(const VString& realPath, const SSH2::SftpAttrib& attributes)
{
    // Works on a copy, because the caller's attributes are const and the times may have to be
    // masked.
    SSH2::SftpAttrib copy(attributes);
    if (m_owner != nullptr)
    {
        CorvaneConfigRef config(m_owner->GetConfiguration());
        MaskTimeAttributes(copy, config.Get());
    }
    SSH2::SftpAttrib openAttributes(6);
    // The open gets its own attributes of unknown type, so those to be applied stay untouched by
    // it.
    openAttributes.SetType(FILE_STAT_TYPE_UNKNOWN);
    SftpHandle* handle =
        OpenFile(realPath, SftpOpenExisting, AttributeWriteRights(copy.GetFlags()), openAttributes, true, -1);
    if (handle == nullptr)
        return false;
    const bool result = handle->SetAttributes(copy);
    SetLastError(handle->GetLastError());
    handle->Release();
    return result;
}

bool VirtualFileSystemWin32::CreateDirectoryAt(const VString& realPath, const SSH2::SftpAttrib& attributes)
{
    // With neither a security descriptor nor permission bits the pointer stays null, and the
    // folder gets default security.
    SECURITY_ATTRIBUTES security {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // A folder whose permission bits the client gives is made closed and gets them once it exists, narrowed by the
    // server's umask as a new file's are: it is never open to more than the client asked.
    const bool clientMode = attributes.IsPermValid() && !attributes.HasSecurityDescriptor();
    SECURITY_DESCRIPTOR closed;
    ACL noAccess;
    // A security descriptor from the client wins over permission bits, which are then not applied.
    if (attributes.HasSecurityDescriptor())
        security.lpSecurityDescriptor = attributes.GetSecurityDescriptor();
    else if (clientMode)
    {
        InitializeSecurityDescriptor(&closed, SECURITY_DESCRIPTOR_REVISION);
        InitializeAcl(&noAccess, sizeof noAccess, ACL_REVISION);
        // The list is present but empty, which grants nobody access. A missing list would do the
        // opposite and grant full access to everyone.
        SetSecurityDescriptorDacl(&closed, TRUE, &noAccess, FALSE);
        security.lpSecurityDescriptor = &closed;
    }
    const VUnicodeString path(realPath);
    if (!CheckWindowsResult(CreateDirectoryW(path, &security) != FALSE))
        return false;
    if (!clientMode)
        return true;
    SSH2::SftpAttrib mode(6);
    // Keeps the twelve mode bits and removes those in the mask: 0777 with a mask of 022 gives
    // 0755.
    mode.SetPermissions(attributes.GetPermissions() & 07777 & ~GetProcessCreationMask());
    if (SetAttributes(realPath, mode))
        return true;
    // The folder goes again: it would stay without any permission.
    const VReportMessageParams error = GetLastError();
    // The error was saved above because this call can change the thread's last error; SetLastError
    // then restores it.
    RemoveDirectoryW(path);
    SetLastError(error);
    return false;
}

bool VirtualFileSystemWin32::RemoveDirectoryAt(const VString& realPath)
{
    // The temporary path string lives until the whole expression ends, so its destruction cannot
    // disturb the last error before CheckWindowsResult reads it.
    return CheckWindowsResult(RemoveDirectoryW(VUnicodeString(realPath)) != FALSE);
}

bool VirtualFileSystemWin32::DeleteFileAt(const VString& realPath)
{
    return CheckWindowsResult(DeleteFileW(VUnicodeString(realPath)) != FALSE);
}

bool VirtualFileSystemWin32::RenameAt(const VString& oldRealPath, const VString& newRealPath, DWORD flags)
{
    // An atomic rename is refused rather than quietly done as an ordinary one, so the client does
    // not rely on a promise that was not kept.
    if ((flags & VfsRenameAtomic) != 0)
    {
        SetLastError(VfsMessage(MSG_VFS_NOT_SUPPORTED));
        return false;
    }
    // Without the overwrite flag an existing target makes the move fail.
    const DWORD moveFlags = (flags & VfsRenameOverwrite) != 0 ? MOVEFILE_REPLACE_EXISTING : 0;
    return CheckWindowsResult(MoveFileExW(VUnicodeString(oldRealPath), VUnicodeString(newRealPath), moveFlags) !=
                              FALSE);
}

bool VirtualFileSystemWin32::GetLinkAttributes(const VString& realPath, SSH2::SftpAttrib& attributes, DWORD flags)
{
    return GetAttributes(realPath, attributes, flags);
}

bool VirtualFileSystemWin32::ReadLinkAt(const VString&, VString&)
{
    SetLastError(VfsMessage(MSG_VFS_NOT_SUPPORTED));
    return false;
}

bool VirtualFileSystemWin32::CreateLinkAt(const VString& linkRealPath, const VString& targetRealPath, DWORD symbolic)
{
    // Symbolic links are refused; zero asks for a hard link, which gives the existing target file
    // a second name.
    if (symbolic != 0)
    {
        SetLastError(VfsMessage(MSG_VFS_NOT_SUPPORTED));
        return false;
    }
    return CheckWindowsResult(
        CreateHardLinkW(VUnicodeString(linkRealPath), VUnicodeString(targetRealPath), nullptr) != FALSE);
}

bool VirtualFileSystemWin32::GetBasicAttributes(const VString& realPath, SSH2::SftpAttrib& attributes)
{
    attributes.SetType(FILE_STAT_TYPE_UNKNOWN);
    SftpHandle* handle = OpenFile(realPath, SftpOpenExisting, FILE_READ_ATTRIBUTES, attributes, true, -1);
    if (handle == nullptr)
        return false;
    bool result;
    // A handle that offers IFileHandle is asked for its basic attributes by path; another kind
    // goes through the general attribute call. The handle is released after either.
    if (IFileHandle* file = dynamic_cast<IFileHandle*>(handle); file != nullptr)
        result = file->GetBasicAttributes(realPath, attributes);
    else
        result = handle->GetAttributes(attributes, 0x8000000F);
    SetLastError(handle->GetLastError());
    handle->Release();
    return result;
}

// The attributes of the name alone: no handle is opened for the test.
bool VirtualFileSystemWin32::LookUpPath(const VString& realPath, bool& isFolder)
{
    const DWORD attributes = GetFileAttributesW(VUnicodeString(realPath));
    if (!CheckWindowsResult(attributes != INVALID_FILE_ATTRIBUTES))
        return false;
    isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

bool VirtualFileSystemWin32::GetDiskSpaceAt(const VString& realPath, DiskSpaceInfo& info)
{
    // The free figure covers the whole volume, while the available one is what this user may use
    // and can be smaller under a quota.
    const VUnicodeString path(realPath);
    ULARGE_INTEGER available;
    ULARGE_INTEGER total;
    ULARGE_INTEGER free;
    if (!CheckWindowsResult(GetDiskFreeSpaceExW(path, &available, &total, &free) != FALSE))
        return false;
    VVolumeIterator::VolumeInformation volume;
    if (!volume.LoadForPath(path))
    {
        SetLastError(volume.lastError);
        return false;
    }
    info.blockSize = 512;
    info.fragmentSize = 512;
    // Shifting right by 9 divides by 512, matching the unit set above: 1048576 bytes are 2048
    // blocks.
    info.totalBlocks = total.QuadPart >> 9;
    info.freeBlocks = free.QuadPart >> 9;
    info.availableBlocks = available.QuadPart >> 9;
    // The file node counts are fixed figures and are not measured on the volume.
    info.totalFileNodes = 1000000;
    info.freeFileNodes = 1000000;
    info.availableFileNodes = 1000000;
    info.fileSystemId = 0;
    info.flags = (volume.fileSystemFlags & FILE_READ_ONLY_VOLUME) != 0 ? 1 : 0;
    info.maximumNameLength = volume.maximumComponentLength;
    info.userTotalBlocks = total.QuadPart >> 9;
    // The file system's own allocation unit, when it tells it, in place of 512-byte units.
    const DWORD error = ::GetLastError();
    DWORD sectorsPerCluster = 0;
    DWORD bytesPerSector = 0;
    DWORD freeClusters = 0;
    DWORD totalClusters = 0;
    // This second query is optional: if it fails, the 512-byte figures stand and the method still
    // succeeds. The thread's last error is put back afterwards, so a failure here leaves no trace.
    // The zero tests guard the divisions below.
    if (GetDiskFreeSpaceW(path, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters) &&
        sectorsPerCluster != 0 && bytesPerSector != 0)
    {
        const ULONGLONG cluster = static_cast<ULONGLONG>(sectorsPerCluster) * bytesPerSector;
        info.blockSize = bytesPerSector;
        // Block counts are in units of fragmentSize, not blockSize. With 8 sectors of 512 bytes a
        // cluster is 4096, and 1048576 bytes make 256 blocks.
        info.fragmentSize = cluster;
        info.totalBlocks = total.QuadPart / cluster;
        info.freeBlocks = free.QuadPart / cluster;
        info.availableBlocks = available.QuadPart / cluster;
        info.userTotalBlocks = total.QuadPart / cluster;
    }
    ::SetLastError(error);
    return true;
}

bool VirtualFileSystemWin32::CopyFileAt(const VString& sourceRealPath, const VString& targetRealPath,
                                        DWORD overwrite, const SSH2::SftpAttrib& attributes)
{
    // The last argument means "fail if the target exists", the reverse of overwrite, hence the
    // comparison with 0.
    if (!CheckWindowsResult(
            CopyFileW(VUnicodeString(sourceRealPath), VUnicodeString(targetRealPath), overwrite == 0) != FALSE))
        return false;
    if (SetAttributes(targetRealPath, attributes))
        return true;
    // A copy whose attributes could not be applied is not left behind.
    const VReportMessageParams attributeError(m_lastError);
    if (DeleteFileAt(targetRealPath))
        SetLastError(attributeError);
    return false;
}

// BuildRoots calls this when no root gave a home. The single-root setting is applied before the
// home is resolved, so the search already sees the final flag.
void VirtualFileSystemWin32::Initialize()
{
    if (m_owner == nullptr)
        return;
    IClientSession* session = m_owner->GetClientSession();
    if (session != nullptr)
    {
        CorvaneConfigRef config(session->GetConfiguration());
        if (config.Get() != nullptr && config->m_useSingleVirtualRoot.GetValue())
            ClearMultipleRootsSupported();
        session->Release();
    }
    ResolveHomeDirectory();
}
