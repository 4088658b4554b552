#pragma once
// The real-path operations of the file system on the platform's file calls, and the choice of the home directory
// when the virtual roots name none.

#include "Vfs/VirtualFileSystem.h"

class VirtualFileSystemWin32 : public VirtualFileSystem
{
public:
    explicit VirtualFileSystemWin32(int protocol = VfsProtocolSftp);

    bool SetAttributes(const VString& realPath, const SSH2::SftpAttrib& attributes) override;
    bool CreateDirectoryAt(const VString& realPath, const SSH2::SftpAttrib& attributes) override;
    bool RemoveDirectoryAt(const VString& realPath) override;
    bool DeleteFileAt(const VString& realPath) override;
    bool RenameAt(const VString& oldRealPath, const VString& newRealPath, DWORD flags) override;
    bool GetLinkAttributes(const VString& realPath, SSH2::SftpAttrib& attributes, DWORD flags) override;
    bool ReadLinkAt(const VString& realPath, VString& target) override;
    bool CreateLinkAt(const VString& linkRealPath, const VString& targetRealPath, DWORD symbolic) override;
    bool GetBasicAttributes(const VString& realPath, SSH2::SftpAttrib& attributes) override;
    bool LookUpPath(const VString& realPath, bool& isFolder) override;
    bool GetDiskSpaceAt(const VString& realPath, DiskSpaceInfo& info) override;
    bool CopyFileAt(const VString& sourceRealPath, const VString& targetRealPath, DWORD overwrite,
                    const SSH2::SftpAttrib& attributes) override;
    void Initialize() override;

    // Tries the home-directory candidates in their order; the first one accepted becomes the home directory.
    void ResolveHomeDirectory();

protected:
    ~VirtualFileSystemWin32() override = default;
};
