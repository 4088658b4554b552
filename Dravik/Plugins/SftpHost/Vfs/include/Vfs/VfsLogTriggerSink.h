#pragma once
// Where the triggers of a file event log: as file-transfer (or debug) events of the session, carrying the event's
// path and byte counts. A trigger action that keeps the sink keeps the session and the file system's owner alive.

#include "Vfs/IVirtualFileSystemConfig.h"

#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"
#include "Triggers/ILogTriggerSink.h"

#include "Win32/Types.h"

class TriggerSubstitutions;
struct IClientSession;

class VfsLogTriggerSink final : public VUnknown<ILogTriggerSink>
{
public:
    // A null path gives an empty one: the events then carry no path and no byte counts.
    VfsLogTriggerSink(IClientSession* session, const char* path, ULONGLONG uploaded, ULONGLONG downloaded,
                      IVirtualFileSystemConfig* owner);

    void LogMessage(IReportMessageParams* message) override;
    void LogDebugMessage(IReportMessageParams* message) override;

private:
    ~VfsLogTriggerSink() override;
    void Log(IReportMessageParams* message, int topic);

    IClientSession* m_session;
    VString m_path;
    ULONGLONG m_uploaded;
    ULONGLONG m_downloaded;
    IVirtualFileSystemConfig* m_owner;
};

// Posts a message about the session through the file system's owner, on the topic; with a path (not empty, this
// machine's own, as MachinePath gives it) the event carries it and the bytes received from and sent to the client.
void PostFileEvent(IVirtualFileSystemConfig* owner, IClientSession* session, IReportMessageParams* message, int topic,
                   const char* path, ULONGLONG uploaded, ULONGLONG downloaded);

// The file codes of a file event's substitutions.
void SetProtocolCode(TriggerSubstitutions& substitutions, const VUnicodeString& protocol); // %R
void SetPathCode(TriggerSubstitutions& substitutions, const VString& path);                // %P
void SetOldPathCode(TriggerSubstitutions& substitutions, const char* oldPath);             // %O, unset for null
void SetResultCode(TriggerSubstitutions& substitutions, int code);                         // %C
void SetByteCountCode(TriggerSubstitutions& substitutions, ULONGLONG bytes);               // %B
void SetEndOfFileCode(TriggerSubstitutions& substitutions, bool endOfFile);                // %E
