#include "LogonLog.h"

#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"

#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VTime.h"
#include "IO/VLogEvent.h"

void LogUserEvent(IUser* user, int topic, VReportMessageParams& message)
{
    VUnicodeString account;
    user->GetAccountName(account);
    VLogEvent event;
    event.SetTopic(topic);
    event.SetSessionId(user->GetSessionId());
    event.SetUserName(account);
    event.SetMessage(message);
    event.Log();
}

void LogUserMessage(IUser* user, int topic, DWORD messageId, std::initializer_list<const WCHAR*> inserts)
{
    VUnicodeString account;
    user->GetAccountName(account);
    VReportMessageParams message(messageId);
    message.AddFormatted(u"%1!05d!", user->GetSessionId());
    message.AddString(account);
    for (const WCHAR* insert : inserts)
        message.AddString(insert);
    LogUserEvent(user, topic, message);
}

void LogCallTiming(IUser* user, const WCHAR* call, const VTime& start)
{
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        if (config->m_logTopicDebugLevel.GetValue() < 3)
            return;
    }
    FILETIME before;
    FILETIME after;
    start.GetFileTime(&before);
    VTime().GetFileTime(&after);
    const ULONGLONG from = (static_cast<ULONGLONG>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
    const ULONGLONG to = (static_cast<ULONGLONG>(after.dwHighDateTime) << 32) | after.dwLowDateTime;
    VReportMessageParams message(MSG_LOGON_CALL_TIMING);
    message.AddFormatted(u"%1!05d!", user->GetSessionId());
    message.AddString(call);
    message.AddString(VFormatElapsedTime(to > from ? to - from : 0));
    LogUserEvent(user, 3, message);
}
