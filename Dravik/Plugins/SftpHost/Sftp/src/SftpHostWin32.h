#pragma once
// The SFTP server on this platform: its file system, the user environment that must be loaded before VERSION,
// the status tables, the platform's VERSION data (newline, file-system roots, file-name rules), the temporary
// folder offered to the client, and the plug-in's factory.

#include "SftpHost.h"

#include "Core/VUnknown.h"
#include "Server/Logon/IUser.h"

namespace SSH2
{
class IPacketPump;
}

namespace Interface
{
class SftpHostWin32 : public ::SftpHost, public IUserEnvironmentSink
{
};
}

class SftpHostWin32 final : public VUnknown<Interface::SftpHostWin32>
{
public:
    // Takes the channel over and answers the subsystem request.
    SftpHostWin32(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);

    // The "sftp" factory: checks the user's SFTP right and builds the server on the channel; null refuses.
    static SSH2::IChannelSink* Create(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);

    // IUserEnvironmentSink
    void OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD value) override;
    void DeleteThis() override;

protected:
    ~SftpHostWin32() override;

    void WriteDefaultFsAttribs(SSH2::SSHPacket* packet) override;
    void AddVersionExtensions(VPacket* reply) override;
    void OnMultipleRootsSupported(SSH2::SSHPacket* data, DWORD requestId) override;
    const SftpStatusRow* GetStatusTable(DWORD version) override;
    bool PrepareUserEnvironment() override;
    VirtualFileSystem* CreateFileSystem() override;
    bool FindTempFolder(VString& path, SSH2::SftpAttrib& attributes, VReportMessageParams& error) override;
    bool GetUserHomeDirectory(const VUnicodeString& userName, VString& home, VReportMessageParams& error) override;

private:
    // The machine's drives as the client's roots: name and drive type, no count; nothing, since no session
    // shows drives as its top level.
    void BuildRootsList(IPacket* record);
    // A candidate of the temporary folder, given as a real path, when the user can list it.
    bool TryTempFolder(VString& path, SSH2::SftpAttrib& attributes, const VUnicodeString& candidate);

    IUserEnvironment* m_environment = nullptr;
};
