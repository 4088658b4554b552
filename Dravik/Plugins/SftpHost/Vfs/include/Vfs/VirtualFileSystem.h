#pragma once
// The file system of one file-transfer channel: the client sees a tree of "/"-separated UTF-8 client paths, each
// of which maps to a real path (a drive or UNC path, UTF-8) under one of the virtual roots the administrator gave
// the user, or, for an unrestricted session, to this machine's own path (the client's "/" is the root folder; the
// drive form stays inside). Every operation translates the client path, checks the user's right on the root it
// lies in, works on the real path impersonating the user, and leaves the reason of a failure in the last error (and
// in the thread's error code).
//
// One request at a time uses the object, on the thread that runs the request; it has no lock.

#include "Vfs/DiskSpaceInfo.h"
#include "Vfs/IVirtualFileSystemConfig.h"

#include "Core/VArray.h"
#include "Core/VList.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"
#include "Core/VVolumeIterator.h"
#include "IO/VReportMessageParams.h"
#include "SSH2/SftpAttrib.h"

#include "Win32/Types.h"

#include <memory>

class CorvaneConfig;
class TriggerSubstitutions;
struct IPacket;
struct IClientSession;
struct IDirectoryChangeSink;
struct IDirectoryHandle;
struct IUser;
class SftpHandle;

namespace Platform
{
class ConfinementScope;
}

// The rights a virtual root's access list grants.
enum VirtualRootRight : DWORD
{
    VirtualRootUse = 0x1,
    VirtualRootReadData = 0x2,
    VirtualRootCreateFile = 0x4,
    VirtualRootWriteData = 0x8,
    VirtualRootReadAttributes = 0x10,
    VirtualRootWriteAttributes = 0x20,
    VirtualRootListDirectory = 0x40,
    VirtualRootCreateDirectory = 0x80,
    VirtualRootRemoveDirectory = 0x100,
    VirtualRootVolumeInformation = 0x200,
    VirtualRootDeleteFile = 0x400,
    VirtualRootReadLinkAttributes = 0x800,
    VirtualRootReadLink = 0x1000,
    VirtualRootCreateLink = 0x2000,
    VirtualRootResolvePath = 0x4000,
    VirtualRootDiskSpace = 0x8000,
    VirtualRootHome = 0x10000,  // marks the user's home root; not a permission
};

// One root of the session's table.
struct VirtualRootEntry
{
    VUnicodeString alias;           // after the session's variables were expanded
    VString virtualPath;            // "/" + alias (UTF-8); "/" for the empty alias
    VString realPath;               // drive or UNC path (UTF-8)
    VSecurityDescriptor accessList; // the root's "Users" list
};

// A rename, prepared: both paths translated in place to real paths.
struct RenameInfo
{
    VString oldPath;
    VString newPath;
    bool isDirectory = false;
    bool overwriteDropped = false;  // the user may not delete at the target, so overwrite was cleared
    DWORD flags = 0;
    int oldRoot = -1;  // the roots the two paths lie in; -1 unrestricted
    int newRoot = -1;
};

// The file system's flags.
enum : DWORD
{
    VfsMultipleRoots = 0x01,
    VfsDriveOnlyFirst = 0x02,
    VfsUncPaths = 0x08,
    VfsUnrestricted = 0x20,
    VfsBackslashSeparator = 0x80,
};

// What NormalizePath tells of a path.
enum : DWORD
{
    NormalizeDriveBased = 0x1,
    NormalizeTrailingSlash = 0x2,
    NormalizeUnc = 0x4,
};

// The protocols of the owners.
enum : int
{
    VfsProtocolSftp = 0,
    VfsProtocolScp = 1,
};

// Rename flags of the transfer protocol.
enum : DWORD
{
    VfsRenameOverwrite = 0x1,
    VfsRenameAtomic = 0x2,
    VfsRenameNative = 0x4,
};

// A message of the file system's own tables. They live in the image the file system is linked into (the plug-in),
// not in the program that formats the message, so the message names that image.
VReportMessageParams VfsMessage(DWORD messageId);

class VirtualFileSystem : public VUnknown<IUnknown>
{
public:
    explicit VirtualFileSystem(int protocol = VfsProtocolSftp);

    // Keeps the owner (without a reference: it outlives the file system) and builds the session's roots.
    bool Configure(IVirtualFileSystemConfig* owner, VReportMessageParams& error);
    bool BuildRoots(VReportMessageParams& error);
    // Validates a root and appends it; systemError receives the system error when the folder cannot be listed.
    bool AddRoot(const VUnicodeString& alias, const VString& virtualPath, const VString& realPath,
                 const VSecurityDescriptor& accessList, DWORD& systemError);

    // The home directory in the client's form; false when there is none.
    bool GetHomeDirectory(VString& out);
    bool GetRootHomeDirectory(VString& out);
    // Makes a candidate the home directory when it lies in the file system and can be listed.
    bool TrySetHomeDirectory(const VString& candidate, bool isClientPath);
    void LogHomeDirectory();

    // An unrestricted session keeps this machine's one tree whatever the client supports.
    void SetMultipleRootsSupported()
    {
        if (!IsUnrestricted())
            m_flags |= VfsMultipleRoots | VfsDriveOnlyFirst;
    }
    void ClearMultipleRootsSupported() { m_flags &= ~(VfsMultipleRoots | VfsDriveOnlyFirst); }
    void DisableBackslashSeparator() { m_flags &= ~VfsBackslashSeparator; }
    void SetUnrestricted(bool unrestricted);
    bool IsUnrestricted() const { return (m_flags & VfsUnrestricted) != 0; }
    bool IsMultipleRootsSupported() const { return (m_flags & VfsMultipleRoots) != 0; }
    bool HasRootAccess() const { return IsUnrestricted() || m_roots.GetCount() > 0; }
    DWORD GetFlags() const { return m_flags; }

    // The root's client path in the client's form and, when asked, its name.
    bool GetRoot(int index, VString& clientPath, VString* name);
    int GetRootCount() const { return static_cast<int>(m_roots.GetCount()); }
    const VirtualRootEntry& GetRootEntry(int index) const { return m_roots[static_cast<size_t>(index)]; }
    // Each root's name as a string, followed by the byte 7.
    void WriteRootList(IPacket* packet);
    VUnicodeString& GetProtocolName(VUnicodeString& out) const;
    bool GetUser(IUser** user);
    IVirtualFileSystemConfig* GetOwner() const { return m_owner; }
    // The session's account name, for messages.
    VUnicodeString GetAccountName();
    // Posts a message about the session (its number and the user's account name) on a topic.
    void LogSessionMessage(VReportMessageParams& message, int topic);

    VReportMessageParams& GetLastError() { return m_lastError; }
    // Copies the message and sets the thread's error code to its id.
    void SetLastError(const IReportMessageParams& message);
    // A system error (this module's message of that id) as the last error.
    void SetLastWindowsError(DWORD error);
    // Passes a system call's result through, recording the thread's error when it failed.
    bool CheckWindowsResult(bool result);
    // Adds a UTF-8 path to the message as its next insertion string.
    static void PutFileName(IReportMessageParams& message, const VString& path);

    // The existence test a translation left to its caller, to run when the caller's own call on the path fails.
    struct PendingLookUp
    {
        int rootIndex = -1;
        bool namesFolder = false;
    };
    // Path translation: the real path and root of a client path, once the name is found there or could be made in
    // a folder that is. With a pending look-up, the existence test is left to the caller (LookUpTranslated): for a
    // call on the path that answers a missing name or folder by itself.
    bool TranslatePath(VString& path, int* rootIndex, PendingLookUp* pending = nullptr);
    bool LookUpTranslated(const VString& realPath, int rootIndex, bool namesFolder);
    bool MakeAbsolutePath(VString& path, const VString& base);
    bool NormalizePath(VString& path, DWORD& flags);
    bool MapToRealPath(VString& path, int* rootIndex);
    int FindRootByRealPath(const VString& realPath) const;
    static bool IsInRoot(const VString& realPath, const VString& rootRealPath);
    bool RealToClientPath(VString& path, int hint);
    bool ToClientPath(VString& path, int hint);
    bool ClientToDrivePath(VString& path, bool force);
    bool DriveToSlashForm(VString& path);
    bool UnrestrictedToRealPath(VString& path);
    bool DriveToClientPath(VString& path);
    bool ResolveRelativePath(VString& path, VString base);
    // Whether a name below the client path can be found although the path itself is not: a root lies below it, or
    // it is a UNC path short of its share.
    bool NamesBelowMayExist(const VString& path);
    bool CanListRealDirectory(VString& path, SSH2::SftpAttrib& attributes);
    bool IsDriveComponent(const VString& component, int index) const;
    bool IsUncPath(const VString& path) const;
    static void ToBackslashes(VString& path);

    // Client-path operations.
    SftpHandle* OpenVirtualFile(const VString& path, DWORD openFlags, DWORD desiredAccess,
                                SSH2::SftpAttrib& attributes, bool skipReceiptCheck);
    IDirectoryHandle* OpenDirectory(const VString& path);
    IDirectoryHandle* WatchDirectory(const VString& path, IDirectoryChangeSink* sink, bool watchSubtree, int filter,
                                     DWORD period);
    bool GetPathAttributes(const VString& path, SSH2::SftpAttrib& attributes, DWORD flags);
    bool GetLinkPathAttributes(const VString& path, SSH2::SftpAttrib& attributes, DWORD flags);
    bool SetPathAttributes(const VString& path, const SSH2::SftpAttrib& attributes);
    bool CreateDirectory(const VString& path, const SSH2::SftpAttrib& attributes);
    bool RemoveDirectory(const VString& path);
    bool DeleteFile(const VString& path);
    bool Rename(const VString& oldPath, const VString& newPath, DWORD flags);
    bool ReadLink(const VString& path, VString& target);
    bool CreateLink(const VString& linkPath, const VString& targetPath, DWORD symbolic);
    // The path in, the canonical client path out.
    bool RealPath(VString& path, SSH2::SftpAttrib& attributes);
    bool GetDiskSpace(const VString& path, DiskSpaceInfo& info);
    bool CopyFile(const VString& source, const VString& target, DWORD overwrite, SSH2::SftpAttrib& attributes);
    bool GetVolumeInformation(const VString& path, VArray<VVolumeIterator::VolumeInformation>& volumes);

    // File events and transfer logging.
    void FireFileEvent(const WCHAR* event, const VString& path, const char* otherPath, const VUnicodeString& alias);
    // The codes only a transfer's events have (%B and %E).
    struct TransferCodes
    {
        ULONGLONG bytes;
        bool endOfFile;
    };
    // Runs the event's triggers; nothing is prepared for an event without triggers.
    void RunFileTriggers(const WCHAR* event, const TransferCodes* transfer, const char* path, ULONGLONG bytesWritten,
                         ULONGLONG bytesRead, const char* otherPath, IUser* user, IClientSession* session,
                         const VUnicodeString& alias, CorvaneConfig* config, DWORD error);
    // Posts a file-transfer event; the path is this machine's (MachinePath's), as the log shows it.
    void LogFileEvent(VReportMessageParams& message, IClientSession* session, const VString& machinePath,
                      ULONGLONG bytesWritten, ULONGLONG bytesRead);

    // The desired access with which attributes are read, and the rights that setting them needs.
    static DWORD AttributeReadAccess(DWORD flags);
    static DWORD AttributeWriteRights(DWORD flags);

    // The machine's drive roots ("C:\"...) in the system's order; 0 or the system error.
    static DWORD GetDriveList(VList<VUnicodeString>& drives);

    // Real-path operations.
    virtual SftpHandle* OpenFile(const VString& realPath, DWORD openFlags, DWORD desiredAccess,
                                 SSH2::SftpAttrib& attributes, bool skipReceiptCheck, int rootIndex);
    virtual bool GetAttributes(const VString& realPath, SSH2::SftpAttrib& attributes, DWORD flags);
    virtual bool SetAttributes(const VString& realPath, const SSH2::SftpAttrib& attributes);
    virtual bool CreateDirectoryAt(const VString& realPath, const SSH2::SftpAttrib& attributes);
    virtual bool RemoveDirectoryAt(const VString& realPath);
    virtual bool DeleteFileAt(const VString& realPath);
    virtual bool RenameAt(const VString& oldRealPath, const VString& newRealPath, DWORD flags);
    virtual bool GetLinkAttributes(const VString& realPath, SSH2::SftpAttrib& attributes, DWORD flags);
    virtual bool ReadLinkAt(const VString& realPath, VString& target);
    virtual bool CreateLinkAt(const VString& linkRealPath, const VString& targetRealPath, DWORD symbolic);
    virtual bool GetBasicAttributes(const VString& realPath, SSH2::SftpAttrib& attributes);
    // The existence test of a real path: whether it names anything, and whether that is a folder.
    virtual bool LookUpPath(const VString& realPath, bool& isFolder);
    virtual bool GetDiskSpaceAt(const VString& realPath, DiskSpaceInfo& info) = 0;
    virtual bool CopyFileAt(const VString& sourceRealPath, const VString& targetRealPath, DWORD overwrite,
                            const SSH2::SftpAttrib& attributes);
    // Chooses the home directory when the roots gave none.
    virtual void Initialize() = 0;

protected:
    ~VirtualFileSystem() override;

    // Helpers of the client-path operations.
    IDirectoryHandle* CreateDirectoryHandle(const VString& path, bool watch, IDirectoryChangeSink* sink,
                                            bool watchSubtree, int filter, DWORD period);
    SftpHandle* MakeDirectoryHandle(const VString& path);
    bool CheckOpenAccess(IUser* user, int rootIndex, DWORD desiredAccess, DWORD& openFlags, bool& dispositionChanged);
    bool PrepareRename(IUser* user, const VString& oldPath, const VString& newPath, DWORD flags, RenameInfo& info,
                       VUnicodeString& alias);
    // The user may use the right on the root; a root index of -1 (unrestricted) needs no right.
    bool HasRight(IUser* user, int rootIndex, DWORD right);
    // Whether the listing of a real folder can be opened; the handle's error becomes the last error when not.
    bool CanOpenListing(const VString& realPath);

    IVirtualFileSystemConfig* m_owner;
    VArray<VirtualRootEntry> m_roots;
    DWORD m_flags;
    VString m_homeDirectory;
    VString m_rootHomeDirectory;
    int m_protocol;
    VReportMessageParams m_lastError;
};

// Keeps the calling thread's file calls beneath a root's folder while it lives; no confinement for an
// unrestricted path (root index -1). With two roots, a call that names a path in each (rename, copy, hard link)
// has each path kept beneath its own root's folder.
class VirtualRootScope
{
public:
    VirtualRootScope(const VirtualFileSystem& fileSystem, int rootIndex);
    VirtualRootScope(const VirtualFileSystem& fileSystem, int rootIndex, int secondRootIndex);
    ~VirtualRootScope();
    VirtualRootScope(const VirtualRootScope&) = delete;
    VirtualRootScope& operator=(const VirtualRootScope&) = delete;

private:
    std::unique_ptr<Platform::ConfinementScope> m_scope;
};

// The session's user (from the file system's owner) with a reference for the life of the object; null when the
// session has none.
class SessionUser
{
public:
    explicit SessionUser(VirtualFileSystem& fileSystem) { fileSystem.GetUser(&m_user); }
    ~SessionUser();
    SessionUser(const SessionUser&) = delete;
    SessionUser& operator=(const SessionUser&) = delete;

    IUser* Get() const { return m_user; }

private:
    IUser* m_user = nullptr;
};

// True when a creating disposition (create new, create or truncate, open or create, and 5) is in the open flags.
bool IsCreatingDisposition(DWORD openFlags);
// Drops the time flags of attributes a client sent when the server keeps its own times for uploads.
void MaskTimeAttributes(SSH2::SftpAttrib& attributes, CorvaneConfig* config);
// A real path from a setting, the environment or a known folder: a folder in this machine's own form ("/srv/ftp")
// becomes the drive path that holds it; drive and UNC paths stay as they are.
VString ToRealPathForm(const VUnicodeString& path);
// This machine's own path of a drive path, and the drive path of an absolute path of this machine: what a client
// or a program sees outside the roots, and the form the file system keeps inside. False when there is none.
bool DriveToLinuxPath(const VString& drivePath, VString& linuxPath);
bool LinuxToDrivePath(const VString& linuxPath, VString& drivePath);
// A path as programs, mails, the transfer client and the log show it: a drive path becomes this machine's own
// path; any other text stays as it is.
VString MachinePath(const VString& path);
// The path with "/" appended unless it ends with one; the path without a final "/".
VString AppendSlash(const VString& path);
VString StripTrailingSlash(const VString& path);
