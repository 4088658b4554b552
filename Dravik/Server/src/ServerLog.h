#pragma once
// How the server publishes its lines: a message of the server's table, its inserts in order, as a log event of a
// topic, optionally completed with a session's facts (number, addresses, user).

#include "IO/VReportMessageParams.h"

#include "Core/VString.h"
#include "Core/VUnicodeString.h"
#include "Win32/Types.h"

#include <string>

struct IClientSession;

// The topics of the server's lines.
enum ServerTopic : int
{
    TopicError = 0,
    TopicWarning = 1,
    TopicInfo = 2,
    TopicDebug = 3,
    TopicConnection = 100,
    TopicAuthentication = 101,
    TopicForward = 103,
};

void LogServerMessage(int topic, VReportMessageParams& message, IClientSession* session = nullptr);

inline void AddInsert(VReportMessageParams& message, const WCHAR* text)
{
    message.AddString(text);
}
inline void AddInsert(VReportMessageParams& message, const VUnicodeString& text)
{
    message.AddString(text);
}
inline void AddInsert(VReportMessageParams& message, const char* text)
{
    message.AddStringA(text);
}
inline void AddInsert(VReportMessageParams& message, const VString& text)
{
    message.AddStringA(text);
}

template <class... Inserts>
VReportMessageParams MakeServerMessage(DWORD id, const Inserts&... inserts)
{
    VReportMessageParams message(id);
    (AddInsert(message, inserts), ...);
    return message;
}

template <class... Inserts>
void LogServer(int topic, DWORD id, const Inserts&... inserts)
{
    VReportMessageParams message = MakeServerMessage(id, inserts...);
    LogServerMessage(topic, message);
}

// The session number as the first insert of a session's lines ("%1!05d!").
VReportMessageParams MakeSessionMessage(DWORD id, IClientSession* session);

// Wide text as UTF-8, for WireCore and the system; null gives "".
std::string ToUtf8(const WCHAR* text);

// The system's text for an error code, on one line.
VUnicodeString SystemErrorText(DWORD error);
// The socket library's text for a socket error, on one line.
VUnicodeString SocketErrorText(DWORD error);
