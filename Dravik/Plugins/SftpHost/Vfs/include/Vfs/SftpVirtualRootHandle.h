#pragma once
// The top of a session's client name space when it is no real folder: its listing shows the entries of this
// machine's root folder (for a session not confined to its virtual roots) and then, as folders, the session's
// virtual roots. It cannot be watched or changed.

#include "Vfs/SftpHandle.h"

#include "Core/VUnknown.h"

class SftpVirtualRootHandle final : public VUnknown<Interface::SftpVirtualRootHandle>
{
public:
    explicit SftpVirtualRootHandle(bool listMachineRoot);

    bool WatchChanges(IDirectoryChangeSink* sink, bool watchSubtree, int filter, DWORD period) override;
    bool Open() override;
    bool ReadEntry(VString& name, SSH2::SftpAttrib& attributes) override;
    bool TakeChanges(DWORD requestId) override;
    VReportMessageParams& GetLastError() override { return m_lastError; }
    // A read-only, immutable directory.
    bool GetAttributes(SSH2::SftpAttrib& attributes, DWORD mask) override;
    bool SetAttributes(const SSH2::SftpAttrib& attributes) override;
    void Close(IClientSession* session, CorvaneConfig* config) override;

private:
    ~SftpVirtualRootHandle() override;

    bool m_listMachineRoot;
    // The listing of the machine's root folder until its end; null after it, or when it is not listed.
    IDirectoryHandle* m_machineRoot;
    int m_nextRoot;
};
