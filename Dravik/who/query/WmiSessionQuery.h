#pragma once
// The client side of the class Session, shared by the monitor and who: the connection to the provider's
// namespace, a pass over all sessions into plain records, the connect-time parser, the local-time formatting and
// the Disconnect call with its messages. It shows nothing itself: failures are kept as report messages.

#include "Core/VUnicodeString.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Time.h"
#include "Win32/Wbem.h"

inline constexpr WCHAR kSessionNamespace[] = u"\\\\.\\root\\Felmora\\Dravik";

struct WmiSessionInfo
{
    LONG ID = 0;
    VUnicodeString ServiceName;
    VUnicodeString ServiceDisplayName;
    VUnicodeString UserName;
    VUnicodeString RemoteAddress;
    VUnicodeString ConnectTime;
    ULONG64 BytesSent = 0;
    ULONG64 BytesReceived = 0;
    VUnicodeString Protocol;
};

// The connection sequence, in two halves so that a program can do its own start-up between them: COM and its
// security first, then the locator, the namespace and the proxy's blanket. On failure the message is in error and
// the result is the failing code; services is held by the caller.
HRESULT InitializeSessionCom(VReportMessageParams& error);
HRESULT ConnectToSessionNamespace(IWbemServices** services, VReportMessageParams& error);

class WmiSessionQuery
{
public:
    explicit WmiSessionQuery(IWbemServices* services);
    ~WmiSessionQuery();
    WmiSessionQuery(const WmiSessionQuery&) = delete;
    WmiSessionQuery& operator=(const WmiSessionQuery&) = delete;

    bool Execute();
    // The next session; false at the end or on a failure (LastFailure tells which).
    bool Next(WmiSessionInfo& session);
    HRESULT LastFailure(VReportMessageParams& report) const;

private:
    void Keep(HRESULT result, DWORD messageId, const VUnicodeString& insert);

    IWbemServices* m_services;
    IEnumWbemClassObject* m_enumerator = nullptr;
    HRESULT m_result = S_OK;
    VReportMessageParams m_error;
};

// "HRESULT=0x%1!08x!".
VUnicodeString HresultText(HRESULT result);
// A 25-character CIM datetime as UTC; false for anything else.
bool ParseCimDateTime(const WCHAR* text, FILETIME& time);
// The time in local time through the C library's strftime (at most 255 characters).
VUnicodeString FormatLocalTime(const FILETIME& time, const char* format);
// The unsigned decimal text of a byte count; false for anything else (the field then stays 0).
bool ParseByteCount(const WCHAR* text, ULONG64& value);

// Disconnect of one session: S_OK when done; otherwise the result, with its message in error.
HRESULT DisconnectSession(IWbemServices* services, LONG id, const VUnicodeString& serviceName,
                          VReportMessageParams& error);
