#include "Server/Logon/Loggable.h"

#include "LogonMessages.h"

#include "IO/IInternetAddress.h"
#include "IO/VLogEvent.h"

void Loggable::LogMessage(DWORD messageId, const WCHAR* insert)
{
    VReportMessageParams message;
    FormatAndLog(message, messageId, true, {insert});
}

void Loggable::LogMessage(DWORD messageId, const WCHAR* insert1, const WCHAR* insert2)
{
    VReportMessageParams message;
    FormatAndLog(message, messageId, true, {insert1, insert2});
}

void Loggable::LogMessage(DWORD messageId, const WCHAR* insert1, const WCHAR* insert2, const WCHAR* insert3)
{
    VReportMessageParams message;
    FormatAndLog(message, messageId, true, {insert1, insert2, insert3});
}

void Loggable::FormatAndLog(VReportMessageParams& out, DWORD messageId, bool withSession,
                            std::initializer_list<const WCHAR*> inserts)
{
    out.Reset(messageId);
    DWORD sessionId = 0;
    if (withSession && GetSessionId(sessionId))
        out.AddFormatted(u"%1!05d!", sessionId);
    LogEvent(out, withSession, inserts);
}

void Loggable::LogEvent(VReportMessageParams& message, bool withSession, std::initializer_list<const WCHAR*> inserts)
{
    for (const WCHAR* insert : inserts)
        message.AddString(insert);
    VLogEvent event;
    DWORD sessionId = 0;
    if (withSession && GetSessionId(sessionId))
        event.SetSessionId(sessionId);
    event.SetTopic(GetTopic());
    event.SetMessage(message);
    IInternetAddress* address = nullptr;
    if (GetRemoteAddress(&address) && address != nullptr)
    {
        event.SetClientAddress(address);
        address->Release();
    }
    VUnicodeString user;
    if (GetUserName(user))
        event.SetUserName(user);
    event.Log();
}

void Loggable::LogReport(VReportMessageParams& message)
{
    LogEvent(message, true, {});
}

void Loggable::LogRetriesExceeded(VReportMessageParams& out, const WCHAR* userName)
{
    FormatAndLog(out, MSG_LOGON_RETRIES_EXCEEDED, true, {userName});
}
