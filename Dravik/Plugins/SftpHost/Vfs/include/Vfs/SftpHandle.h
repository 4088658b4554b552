#pragma once
// The common base of every handle the file system hands out: the real path, the owning file system, the last
// error, the transfer counters and the receipt state. A handle never logs by itself: a failing operation leaves
// its reason in the last error and answers false, and the request handler reports it.

#include "Vfs/IHandle.h"

#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "IO/VReportMessageParams.h"
#include "IO/VTimerQueue.h"

class SftpHandle : public IHandle
{
public:
    void SetOwner(VirtualFileSystem* owner) override;
    // The attributes of the handle's path through the owner, impersonating the session's user.
    bool GetAttributes(SSH2::SftpAttrib& attributes, DWORD mask) override;
    bool SetAttributes(const SSH2::SftpAttrib& attributes) override;
    VReportMessageParams& GetLastError() override { return m_lastError; }

    void SetPath(const VString& path) { m_path = path; }
    const VString& GetHandlePath() const { return m_path; }
    VirtualFileSystem* GetOwner() const { return m_owner; }
    void SetLastError(const VReportMessageParams& error) { m_lastError = error; }
    void SetVirtualRootName(const VUnicodeString& name) { m_virtualRootName = name; }
    const VUnicodeString& GetVirtualRootName() const { return m_virtualRootName; }
    ULONGLONG GetBytesRead() const { return m_bytesRead; }
    ULONGLONG GetBytesWritten() const { return m_bytesWritten; }
    bool IsEndOfFile() const { return m_endOfFile; }

    // Hands a message about the transfer to the owner's file-transfer log, with the path and the byte counts.
    void PostTransferEvent(VReportMessageParams& message, IClientSession* session);
    // The same for a caller that has the handle's machine path (MachinePath(m_path)) already.
    void PostTransferEvent(VReportMessageParams& message, IClientSession* session, const VString& machinePath);

protected:
    SftpHandle();
    ~SftpHandle() override;

    // A system error (the plug-in's message of that id) as the last error.
    void SetLastWindowsError(DWORD error);

    VString m_path;
    VirtualFileSystem* m_owner;
    bool m_endOfFile;
    VReportMessageParams m_lastError;
    ULONGLONG m_bytesRead;
    ULONGLONG m_bytesWritten;
    bool m_receiptWanted;
    bool m_signedReceiptWanted;
    bool m_receiptAccepted;
    VUnicodeString m_virtualRootName;
};

// The interface bundles that the reference-counting layer of each handle class completes.
namespace Interface
{
struct SftpFileHandle : ::SftpHandle, IFileHandle
{
};
struct SftpDirectoryHandle : ::SftpHandle, IDirectoryHandle, ITimer
{
};
struct SftpVirtualRootHandle : ::SftpHandle, IDirectoryHandle
{
};
}
