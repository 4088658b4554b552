/*
 * Holds the fields of one log event and converts between events and report messages. An event
 * starts with the current system time and no message; the setters fill it in and Log hands it to
 * the message router, if there is one. ReportEventAsMessage takes the message out of an event,
 * while ReportMessageAsEvent wraps a message in a temporary event. The event holds one reference
 * to each of its two addresses, and the address getters give the caller another.
 */
#include "IO/VLogEvent.h"

#include "IO/VReportMessageRouter.h"

#include "Win32/Time.h"

namespace
{
void Replace(IInternetAddress*& member, IInternetAddress* address)
{
    // The new reference first, so that setting the address already held keeps it alive.
    if (address != nullptr)
        address->AddRef();
    IInternetAddress* old = member;
    member = address;
    if (old != nullptr)
        old->Release();
}

// The caller gets a reference of its own and must release it; a null address stays null.
IInternetAddress* Share(IInternetAddress* address)
{
    if (address != nullptr)
        address->AddRef();
    return address;
}

// The member is emptied before the release, so code reached from Release no longer finds the old
// pointer.
void Clear(IInternetAddress*& member)
{
    IInternetAddress* old = member;
    member = nullptr;
    if (old != nullptr)
        old->Release();
}

void CopyOut(const VUnicodeString& text, IString* out)
{
    if (out != nullptr)
        out->Set(static_cast<const WCHAR*>(text), Str::NotSensitive);
}
}

VLogEvent::VLogEvent() : m_message(kLogEventNoMessageId)
{
    GetSystemTimeAsFileTime(&m_time);
}

VLogEvent::~VLogEvent()
{
    Clear(m_clientAddress);
    Clear(m_serverAddress);
}

void VLogEvent::GetTime(FILETIME* time)
{
    if (time != nullptr)
        *time = m_time;
}

DWORD VLogEvent::GetSessionId()
{
    return m_sessionId;
}

int VLogEvent::GetTopic()
{
    return m_topic;
}

IInternetAddress* VLogEvent::GetClientAddress()
{
    return Share(m_clientAddress);
}

IInternetAddress* VLogEvent::GetServerAddress()
{
    return Share(m_serverAddress);
}

void VLogEvent::GetUserName(IString* out)
{
    CopyOut(m_userName, out);
}

void VLogEvent::GetMethod(IString* out)
{
    CopyOut(m_method, out);
}

void VLogEvent::GetUriStem(IString* out)
{
    CopyOut(m_uriStem, out);
}

int VLogEvent::GetStatus()
{
    return m_status;
}

ULONG64 VLogEvent::GetBytesReceived()
{
    return m_bytesReceived;
}

ULONG64 VLogEvent::GetBytesSent()
{
    return m_bytesSent;
}

IReportMessageParams* VLogEvent::GetMessage()
{
    // kLogEventNoMessageId marks an event without a message, which answers null. Otherwise the
    // result is the event's own member, so a change made through it changes the event.
    if (m_message.GetMessageId() == kLogEventNoMessageId)
        return nullptr;
    m_message.AddRef();
    return &m_message;
}

void VLogEvent::SetTime(const FILETIME* time)
{
    m_time = *time;
}

void VLogEvent::SetSessionId(DWORD sessionId)
{
    m_sessionId = sessionId;
}

void VLogEvent::SetTopic(int topic)
{
    m_topic = topic;
}

void VLogEvent::SetClientAddress(IInternetAddress* address)
{
    Replace(m_clientAddress, address);
}

void VLogEvent::SetServerAddress(IInternetAddress* address)
{
    Replace(m_serverAddress, address);
}

void VLogEvent::SetUserName(const WCHAR* name)
{
    m_userName = name;
}

void VLogEvent::SetMethod(const WCHAR* method)
{
    m_method = method;
}

void VLogEvent::SetUriStem(const WCHAR* uriStem)
{
    m_uriStem = uriStem;
}

void VLogEvent::SetStatus(int status)
{
    m_status = status;
}

void VLogEvent::SetBytesReceived(ULONG64 bytes)
{
    m_bytesReceived = bytes;
}

void VLogEvent::SetBytesSent(ULONG64 bytes)
{
    m_bytesSent = bytes;
}

void VLogEvent::SetMessage(IReportMessageParams* message)
{
    m_message.Assign(message);
}

void VLogEvent::SetMessage(const VReportMessageParams& message)
{
    m_message = message;
}

void VLogEvent::Log()
{
    if (VReportMessageRouter* router = GetReportMessageRouter())
        router->LogEvent(this);
}

void ReportEventAsMessage(VReportMessageDestination* destination, ILogEvent* event)
{
    IReportMessageParams* message = event->GetMessage();
    if (message == nullptr)
        return;
    // The event keeps its topic apart from the message, so the topic is copied over before the
    // message goes out.
    message->SetTopic(event->GetTopic());
    destination->ReportMessage(message);
    message->Release();
}

void ReportMessageAsEvent(VReportMessageDestination* destination, IReportMessageParams* message)
{
    VLogEvent event;
    event.SetTopic(message->GetTopic());
    event.SetMessage(message);
    const WCHAR* text = message->GetTextOneLine();
    int colon = -1;
    for (int i = 0; text != nullptr && text[i] != 0; ++i)
        if (text[i] == u':')
        {
            colon = i;
            break;
        }
    // A colon after exactly five characters marks a session number in front of it: "00042: text"
    // gives session 42. With the colon elsewhere, or none, no session id is set. The digits end at
    // the first other character, so the loop stops at the colon at the latest.
    if (colon == 5)
    {
        DWORD session = 0;
        for (int i = 0; text[i] >= u'0' && text[i] <= u'9'; ++i)
            session = session * 10 + static_cast<DWORD>(text[i] - u'0');
        event.SetSessionId(session);
    }
    destination->LogEvent(&event);
}
