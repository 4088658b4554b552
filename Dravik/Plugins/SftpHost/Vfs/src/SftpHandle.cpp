/*
 * Holds what the handle kinds share: a counted reference to the owning file system, the transfer
 * counters and the last error. Its attribute calls go through the owner by path, under the session
 * user's identity. The owner must therefore be set first; without one, they fail with
 * ERROR_ACCESS_DENIED.
 */
#include "Vfs/SftpHandle.h"

#include "Vfs/VirtualFileSystem.h"

#include "Server/Logon/IUser.h"
#include "Server/Logon/UserImpersonation.h"

#include "Win32/Errors.h"

SftpHandle::SftpHandle()
    : m_owner(nullptr), m_endOfFile(false), m_bytesRead(0), m_bytesWritten(0), m_receiptWanted(false),
      m_signedReceiptWanted(false), m_receiptAccepted(false)
{
}

SftpHandle::~SftpHandle()
{
    if (m_owner != nullptr)
        m_owner->Release();
}

void SftpHandle::SetOwner(VirtualFileSystem* owner)
{
    // Counting the new owner before releasing the old one keeps it alive when both are the same.
    if (owner != nullptr)
        owner->AddRef();
    if (m_owner != nullptr)
        m_owner->Release();
    m_owner = owner;
}

namespace
{
// Runs an owner's operation on the handle's path as the session's user; the owner's error becomes the handle's.
template <class Operation>
bool AsSessionUser(VirtualFileSystem* owner, VReportMessageParams& lastError, Operation operation)
{
    if (owner == nullptr)
    {
        lastError = VReportMessageParams(ERROR_ACCESS_DENIED);
        return false;
    }
    SessionUser user(*owner);
    if (user.Get() == nullptr)
    {
        lastError = VReportMessageParams(ERROR_ACCESS_DENIED);
        return false;
    }
    // Declared after the user, so it is destroyed first: impersonation ends while the user still
    // exists.
    UserImpersonation impersonation(user.Get());
    if (operation())
        return true;
    lastError = owner->GetLastError();
    return false;
}
}

bool SftpHandle::GetAttributes(SSH2::SftpAttrib& attributes, DWORD mask)
{
    return AsSessionUser(m_owner, m_lastError,
                         [&] { return m_owner->GetAttributes(m_path, attributes, mask); });
}

bool SftpHandle::SetAttributes(const SSH2::SftpAttrib& attributes)
{
    return AsSessionUser(m_owner, m_lastError, [&] { return m_owner->SetAttributes(m_path, attributes); });
}

void SftpHandle::PostTransferEvent(VReportMessageParams& message, IClientSession* session)
{
    PostTransferEvent(message, session, MachinePath(m_path));
}

void SftpHandle::PostTransferEvent(VReportMessageParams& message, IClientSession* session, const VString& machinePath)
{
    // Without an owner the event is silently dropped.
    if (m_owner != nullptr)
        m_owner->LogFileEvent(message, session, machinePath, m_bytesWritten, m_bytesRead);
}

void SftpHandle::SetLastWindowsError(DWORD error)
{
    // The error is kept in both places, for callers that ask the handle and for those that ask the
    // thread.
    m_lastError = VReportMessageParams(error);
    ::SetLastError(error);
}
