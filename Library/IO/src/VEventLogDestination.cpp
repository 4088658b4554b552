/*
 * Sends report messages and log events of enabled topics to the Windows event log, under the
 * source name given at construction. Both entry points end in WriteEvent, which passes the message
 * id and its inserts and leaves the wording to the source's message resources.
 */
#include "IO/VEventLogDestination.h"

#include "IO/IReportMessageParams.h"
#include "IO/VLogEvent.h"
#include "IO/VW3CFileDestination.h"

#include "Win32/EventLog.h"
#include "Win32/Message.h"

#include <vector>

VEventLogDestination::VEventLogDestination(const WCHAR* sourceName) : VReportMessageDestination(sourceName)
{
}

void VEventLogDestination::ReportMessage(IReportMessageParams* message)
{
    if (IsTopicEnabled(message->GetTopic()))
        WriteEvent(message->GetMessageId(), message->GetStrings());
}

void VEventLogDestination::LogEvent(ILogEvent* event)
{
    if (!IsTopicEnabled(event->GetTopic()))
        return;
    if (IReportMessageParams* message = event->GetMessage())
    {
        WriteEvent(message->GetMessageId(), message->GetStrings());
        message->Release();
    }
}

void VEventLogDestination::WriteEvent(DWORD id, const VStringArray& strings)
{
    HANDLE source = RegisterEventSourceW(nullptr, GetName());
    // Without a source handle the event is dropped and the caller is not told.
    if (source == nullptr)
        return;
    // Indexed by the id's severity, from 0 for success to 3 for error, so the order matters.
    static const WORD kTypes[] = {EVENTLOG_SUCCESS, EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE,
                                  EVENTLOG_ERROR_TYPE};
    // A client's text in an insert reaches the system log with its control characters escaped.
    std::vector<VUnicodeString> escaped;
    std::vector<LPCWSTR> texts;
    for (size_t i = 0; i < strings.GetCount(); ++i)
        escaped.push_back(ControlsEscaped(strings.GetAt(i)));
    // A separate loop, because texts points into the escaped strings, which could move while that
    // vector still grows.
    for (const VUnicodeString& text : escaped)
        texts.push_back(text);
    ReportEventW(source, kTypes[MESSAGE_SEVERITY(id)], 0, id, nullptr, static_cast<WORD>(texts.size()), 0,
                 texts.data(), nullptr);
    DeregisterEventSource(source);
}
