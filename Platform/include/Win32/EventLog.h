#pragma once
// The event log on syslog(3): a source is the ident of its lines (they reach the journal), the event type
// gives the priority, and the facility is LOG_DAEMON. Linux keeps no message files for a viewer to format
// records later, so the layer formats the text when the event is written: the message id's text with the
// insertion strings, from the table of the image loaded under the source's name (a library that logs as itself,
// as a source names its message file on Windows), else from the program's table, or the id and the strings when
// no table holds it.
// Control characters in the insertion strings are written as %XX, so no string can start a line of its own.

#include "Win32/Types.h"

#include <functional>
#include <string>

#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
#define EVENTLOG_AUDIT_SUCCESS 0x0008u
#define EVENTLOG_AUDIT_FAILURE 0x0010u

// Only the local computer (a null or empty server name) has an event log; others fail with
// ERROR_INVALID_PARAMETER.
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName);
BOOL DeregisterEventSource(HANDLE eventLog);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PVOID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData);

namespace Platform
{
// Test seam: while set, events go to this function (ident, syslog priority, text) instead of syslog(3).
using EventLogWriter = std::function<void(const std::string& ident, int priority, const std::string& text)>;
void SetEventLogWriterForTesting(EventLogWriter writer);
}
