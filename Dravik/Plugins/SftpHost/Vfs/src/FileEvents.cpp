// The file events of the file system: the triggers of "Folder Create", "Folder Delete", "File Delete",
// "Folder Rename", "File Rename", "Upload" and "Download" with their substitutions and log sink, and the
// file-transfer log events the handles post.

#include "Vfs/VfsLogTriggerSink.h"
#include "Vfs/VirtualFileSystem.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Config/TriggerInfo.h"
#include "Core/VTextConversion.h"
#include "Triggers/RunTriggers.h"
#include "Triggers/TriggerSubstitutions.h"

#include "Win32/Errors.h"


namespace
{
constexpr int kTopicFileTransfer = 102;
}

// Borrows nothing beyond the call: the configuration, user and session fetched from m_owner are
// lent to RunFileTriggers and then released here, each only if it came back non-null. No transfer
// codes and zero byte counts are passed, so this path suits events that move no data.
void VirtualFileSystem::FireFileEvent(const WCHAR* event, const VString& path, const char* otherPath,
                                      const VUnicodeString& alias)
{
    // Read before any other call can overwrite it. It becomes the result code the triggers see,
    // and it is put back at the end so that the caller still finds its own last error after the
    // triggers have run.
    const DWORD error = ::GetLastError();
    if (m_owner == nullptr)
        return;
    CorvaneConfig* config = m_owner->GetConfiguration();
    IUser* user = nullptr;
    m_owner->GetUser(&user);
    IClientSession* session = m_owner->GetClientSession();
    RunFileTriggers(event, nullptr, path, 0, 0, otherPath, user, session, alias, config, error);
    if (session != nullptr)
        session->Release();
    if (user != nullptr)
        user->Release();
    if (config != nullptr)
        config->Release();
    ::SetLastError(error);
}

void VirtualFileSystem::RunFileTriggers(const WCHAR* event, const TransferCodes* transfer, const char* path,
                                        ULONGLONG bytesWritten, ULONGLONG bytesRead, const char* otherPath,
                                        IUser* user, IClientSession* session, const VUnicodeString& alias,
                                        CorvaneConfig* config, DWORD error)
{
    if (config == nullptr)
        return;
    VArray<Trigger*> triggers;
    // When CreateTriggers returns false, no substitutions are built and no sink is allocated.
    if (!config->CreateTriggers(event, triggers))
        return;
    TriggerSubstitutions substitutions;
    // Only a caller that passes TransferCodes gets the byte count and end-of-file codes;
    // FireFileEvent passes null and leaves them unset.
    if (transfer != nullptr)
    {
        SetByteCountCode(substitutions, transfer->bytes);
        SetEndOfFileCode(substitutions, transfer->endOfFile);
    }
    substitutions.SetDateTime();
    if (session != nullptr)
        substitutions.SetClientAddress(session);
    substitutions.SetUser(user, config);
    VUnicodeString protocol;
    SetProtocolCode(substitutions, GetProtocolName(protocol));
    // Programs, mails and the transfer client get this machine's own paths, never the drive form kept inside.
    const VString eventPath = MachinePath(VString(path != nullptr ? path : ""));
    const VString oldPath = MachinePath(VString(otherPath != nullptr ? otherPath : ""));
    SetPathCode(substitutions, eventPath);
    // The test is on otherPath, not oldPath, so that an event without a second path hands over
    // null instead of an empty string.
    SetOldPathCode(substitutions, otherPath != nullptr ? static_cast<const char*>(oldPath) : nullptr);
    SetResultCode(substitutions, static_cast<int>(error));
    if (session != nullptr)
    {
        substitutions.SetSessionId(session);
        substitutions.SetSourcePort(session);
    }
    // This function's own reference to the sink ends with the Release after RunTriggers, so the
    // pointer must not be used past that point.
    auto* sink = new VfsLogTriggerSink(session, eventPath, bytesWritten, bytesRead, m_owner);
    RunTriggers(triggers, sink, substitutions, VConvertFromUTF8(eventPath, eventPath.GetLength()), session, alias,
                config);
    sink->Release();
}

// Unlike RunFileTriggers, this does no path conversion: machinePath reaches PostFileEvent exactly
// as the caller gives it.
void VirtualFileSystem::LogFileEvent(VReportMessageParams& message, IClientSession* session,
                                     const VString& machinePath, ULONGLONG bytesWritten, ULONGLONG bytesRead)
{
    PostFileEvent(m_owner, session, &message, kTopicFileTransfer, machinePath, bytesWritten, bytesRead);
}
