#include "ServerLog.h"

#include "Server/IClientSession.h"

#include "IO/SocketErrors.h"
#include "IO/VLogEvent.h"
#include "Win32/Text.h"

void LogServerMessage(int topic, VReportMessageParams& message, IClientSession* session)
{
    VLogEvent event;
    event.SetTopic(topic);
    event.SetMessage(&message);
    if (session != nullptr)
        session->FillLogEvent(&event);
    event.Log();
}

VReportMessageParams MakeSessionMessage(DWORD id, IClientSession* session)
{
    VReportMessageParams message(id);
    message.AddFormatted(u"%1!05d!", session->GetSessionId());
    return message;
}

VUnicodeString SystemErrorText(DWORD error)
{
    VReportMessageParams text(error);
    return VUnicodeString(text.GetTextOneLine());
}

VUnicodeString SocketErrorText(DWORD error)
{
    VReportMessageParams message;
    VGetSocketErrorMessage(message, error, "unspecified", 0);
    return VUnicodeString(message.GetTextOneLine());
}

std::string ToUtf8(const WCHAR* text)
{
    return text != nullptr ? Utf16ToUtf8(text) : std::string();
}
