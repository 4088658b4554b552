#pragma once
// The connection context of authentication log lines: each message carries the session number as its first
// insert, and its event the session, the topic, the client's address and the user's name. Implementations
// answer the context; the helpers build, complete and post the messages.

#include "IO/VReportMessageParams.h"

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <initializer_list>

struct IInternetAddress;

class Loggable
{
public:
    virtual ~Loggable() = default;
    virtual bool GetSessionId(DWORD& sessionId) = 0;
    // A new reference.
    virtual bool GetRemoteAddress(IInternetAddress** address) = 0;
    // The account name of the user.
    virtual bool GetUserName(VUnicodeString& name) = 0;
    virtual int GetTopic() = 0;

    // The session number as %1, the inserts as %2 onwards.
    void LogMessage(DWORD messageId, const WCHAR* insert);
    void LogMessage(DWORD messageId, const WCHAR* insert1, const WCHAR* insert2);
    void LogMessage(DWORD messageId, const WCHAR* insert1, const WCHAR* insert2, const WCHAR* insert3);
    // Builds the message into out (with the session number first when withSession and it is known) and logs it.
    void FormatAndLog(VReportMessageParams& out, DWORD messageId, bool withSession,
                      std::initializer_list<const WCHAR*> inserts);
    // Adds the inserts to a built message and logs it as an event with the context.
    void LogEvent(VReportMessageParams& message, bool withSession, std::initializer_list<const WCHAR*> inserts);
    // Logs a message whose inserts are all in place.
    void LogReport(VReportMessageParams& message);
    void LogRetriesExceeded(VReportMessageParams& out, const WCHAR* userName);
};
