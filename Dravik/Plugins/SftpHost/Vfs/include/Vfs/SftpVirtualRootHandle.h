#pragma once
// The top of a session's client name space when it is no real folder: its listing shows, as folders, the drive
// letters (for a session not confined to its virtual roots) and then the session's virtual roots. It cannot be
// watched or changed.

#include "Vfs/SftpHandle.h"

#include "Core/VUnknown.h"

class SftpVirtualRootHandle final : public VUnknown<Interface::SftpVirtualRootHandle>
{
public:
    explicit SftpVirtualRootHandle(bool listDrives);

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
    ~SftpVirtualRootHandle() override = default;

    // 0 to 25 are the drive letters A to Z, 26 and up the virtual roots.
    int m_nextIndex;
    DWORD m_drives;
};
