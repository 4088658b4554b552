#include "IO/VSyslogServerDestination.h"

#include "Core/VSettingText.h"
#include "Core/VSynchLock.h"
#include "Core/VTextConversion.h"
#include "Core/VTime.h"
#include "IO/IInternetAddress.h"
#include "IO/InterfaceIds.h"
#include "IO/ProcessHooks.h"
#include "IO/VBasicBuffer.h"
#include "IO/VLogEvent.h"
#include "IO/VReportMessageParams.h"
#include "IO/VW3CFileDestination.h"
#include "IO/WinsockStartup.h"
#include "SocketsMessages.h"

#include <string>

namespace
{
constexpr USHORT kSyslogPort = 514;

int SeverityOf(int topic)
{
    switch (topic)
    {
    case 0: return 3; // error
    case 1: return 4; // warning
    case 2: return 6; // informational
    case 3: return 7; // debug
    default: return 5; // notice
    }
}
}

VSyslogServerDestination::VSyslogServerDestination(IHostnameResolver* resolver, const WCHAR* server, int facility,
                                                   bool useTcp, VReportMessageDestination* fallback)
    : VReportMessageDestination(u""), m_useTcp(useTcp), m_facility(facility), m_port(kSyslogPort),
      m_serverAddress(nullptr), m_socket(CreateCompletionPortSocket()), m_fallback(fallback)
{
    if (m_socket != nullptr)
        m_socket->SetSink(this);
    if (m_fallback != nullptr && !m_fallback->IsTopicEnabled(0))
        m_fallback->AddTopic(0, u"Severe");
    VUnicodeString host;
    std::uint16_t port = kSyslogPort;
    VParseSyslogServerAddress(server, host, port);
    m_port = port;
    const VString narrowHost(host);
    if (m_useTcp)
    {
        if (m_socket != nullptr)
            m_socket->CreateAndConnect(nullptr, narrowHost, m_port, nullptr);
    }
    else if (resolver != nullptr)
        resolver->Resolve(this, nullptr, narrowHost, m_port, 0, IPPROTO_TCP);
}

VSyslogServerDestination::~VSyslogServerDestination()
{
    if (m_serverAddress != nullptr)
        m_serverAddress->Release();
    if (m_socket != nullptr)
        m_socket->Release();
}

HRESULT VSyslogServerDestination::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (iid == IID_ISocketSink || iid == IID_IInputOutputSink)
        *object = static_cast<ISocketSink*>(this);
    else if (iid == IID_IHostnameResolverSink)
        *object = static_cast<IHostnameResolverSink*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG VSyslogServerDestination::AddRef()
{
    return VUnknown<ISocketSink>::AddRef();
}

ULONG VSyslogServerDestination::Release()
{
    return VUnknown<ISocketSink>::Release();
}

void VSyslogServerDestination::Close()
{
    ISocket* socket;
    {
        VSynchLock lock(&m_lock);
        if (m_serverAddress != nullptr)
            m_serverAddress->Release();
        m_serverAddress = nullptr;
        socket = m_socket;
        m_socket = nullptr;
    }
    if (socket != nullptr)
    {
        socket->Close();
        socket->Release();
    }
}

void VSyslogServerDestination::ReportMessage(IReportMessageParams* message)
{
    if (IsTopicEnabled(message->GetTopic()))
        Send(message->GetTopic(), message);
}

void VSyslogServerDestination::LogEvent(ILogEvent* event)
{
    if (!IsTopicEnabled(event->GetTopic()))
        return;
    if (IReportMessageParams* message = event->GetMessage())
        Send(event->GetTopic(), message);
}

void VSyslogServerDestination::Send(int topic, IReportMessageParams* message)
{
    // "<PRI>Mmm dd hh:mm:ss host Dravik: text", the carriage returns removed so that every line ends with LF. The
    // inserts carry client-chosen text (user and file names): their control characters are escaped, so that a
    // line feed in one cannot forge a record of its own.
    std::string line = "<" + std::to_string(m_facility + SeverityOf(topic)) + ">";
    line += static_cast<const char*>(VString(VTime().Format(u"%b %d %H:%M:%S")));
    line += " ";
    line += static_cast<const char*>(VString(GetFullyQualifiedHostName()));
    line += " Dravik: ";
    line += static_cast<const char*>(VString(TextWithSafeInserts(message)));
    std::erase(line, '\r');
    auto* buffer = new VBasicBuffer(static_cast<DWORD>(line.size()), false);
    buffer->Append(line.data(), static_cast<DWORD>(line.size()), 0);
    {
        VSynchLock lock(&m_lock);
        if (m_serverAddress != nullptr && m_socket != nullptr)
        {
            if (m_useTcp)
                m_socket->Write(nullptr, buffer);
            else
                m_socket->WriteTo(nullptr, m_serverAddress, buffer);
        }
    }
    buffer->Release();
}

void VSyslogServerDestination::ReportFailureText(DWORD messageId, const WCHAR* text)
{
    if (m_fallback == nullptr)
        return;
    VReportMessageParams report(messageId);
    report.AddString(text);
    ReportToFallback(m_fallback, &report);
}

void VSyslogServerDestination::ReportFailure(DWORD messageId, DWORD error)
{
    VReportMessageParams reason(error);
    ReportFailureText(messageId, reason.GetTextOneLine());
}

void VSyslogServerDestination::OnHostname(void*, IReportMessageParams* error, const Result& result)
{
    if (error != nullptr && error->GetMessageId() != 0)
    {
        ReportFailureText(MSG_SYSLOG_RESOLVE_FAILED, error->GetTextOneLine());
        return;
    }
    VSynchLock lock(&m_lock);
    IInternetAddress* server = nullptr;
    if (m_socket == nullptr || !result.addresses.GetHead(server))
        return;
    server->SetProtocol(IPPROTO_UDP);
    server->SetSocketType(SOCK_DGRAM);
    DWORD failure = m_socket->Create(server);
    if (failure != 0)
    {
        ReportFailure(MSG_SYSLOG_SOCKET_FAILED, failure);
        return;
    }
    const int one = 1;
    failure = m_socket->SetSockOpt(SO_REUSEADDR, &one, sizeof one, SOL_SOCKET);
    if (failure != 0)
    {
        ReportFailure(MSG_SYSLOG_OPTIONS_FAILED, failure);
        return;
    }
    IInternetAddress* local = CreateInternetAddressForFamily(server->GetFamily());
    local->SetSocketType(SOCK_DGRAM);
    local->SetProtocol(IPPROTO_UDP);
    local->SetPort(kSyslogPort);
    failure = m_socket->Bind(nullptr, local);
    if (failure == WSAEADDRINUSE || failure == WSAEACCES)
    {
        local->SetPort(0);
        failure = m_socket->Bind(nullptr, local);
    }
    local->Release();
    if (failure != 0)
    {
        ReportFailure(MSG_SYSLOG_BIND_FAILED, failure);
        return;
    }
    server->AddRef();
    m_serverAddress = server;
}

void VSyslogServerDestination::OnConnect(void*, DWORD error)
{
    VSynchLock lock(&m_lock);
    if (error != 0)
    {
        ReportFailure(MSG_SYSLOG_CONNECT_FAILED, error);
        return;
    }
    if (m_socket != nullptr && m_serverAddress == nullptr)
        m_socket->GetPeerName(m_serverAddress);
}

void VSyslogServerDestination::OnWrite(void*, DWORD error, IBuffer*, DWORD)
{
    if (error != 0)
        ReportFailure(MSG_SYSLOG_SEND_FAILED, error);
}

void VSyslogServerDestination::OnRead(void*, DWORD, IBuffer*)
{
}

void VSyslogServerDestination::OnReadOOB(void*, DWORD, IBuffer*)
{
}

void VSyslogServerDestination::OnWriteOOB(void*, DWORD, IBuffer*, DWORD)
{
}
