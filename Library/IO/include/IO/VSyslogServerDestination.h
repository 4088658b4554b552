#pragma once
// Sends every listed report message as one syslog line (RFC 3164) to a syslog server over UDP datagrams or a
// TCP stream, the control characters of the message's inserts escaped as the log files escape them. Its own
// failures (lookup, socket, connection, sending) go to the fallback destination.

#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"
#include "IO/IHostnameResolver.h"
#include "IO/ISocket.h"
#include "IO/VReportMessageRouter.h"

class VSyslogServerDestination : public VReportMessageDestination,
                                 public VUnknown<ISocketSink>,
                                 public IHostnameResolverSink
{
public:
    // facility: the syslog facility code already multiplied by 8; server: "host" or "host:port" (514).
    VSyslogServerDestination(IHostnameResolver* resolver, const WCHAR* server, int facility, bool useTcp,
                             VReportMessageDestination* fallback);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    bool IsTcp() const { return m_useTcp; }
    USHORT GetPort() const { return m_port; }
    // Nothing is sent afterwards.
    void Close();

    void ReportMessage(IReportMessageParams* message) override;
    void LogEvent(ILogEvent* event) override;

    void OnRead(void* context, DWORD error, IBuffer* buffer) override;
    void OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override;
    void OnReadOOB(void* context, DWORD error, IBuffer* buffer) override;
    void OnWriteOOB(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override;
    void OnConnect(void* context, DWORD error) override;
    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override;

    ~VSyslogServerDestination() override;

private:
    void Send(int topic, IReportMessageParams* message);
    // Reports a failure to the fallback with the system's text for the error.
    void ReportFailure(DWORD messageId, DWORD error);
    void ReportFailureText(DWORD messageId, const WCHAR* text);

    bool m_useTcp;
    int m_facility;
    USHORT m_port;
    VCriticalSection m_lock;
    IInternetAddress* m_serverAddress;
    ISocket* m_socket;
    VReportMessageDestination* m_fallback;
};
