#pragma once
// The event log as a destination: the service's fallback channel and, optionally, a log of its own. Each
// record carries the message id (its severity gives the event type) and the insertion strings; the platform
// writes it to the system log under the destination's name as source.

#include "IO/VReportMessageRouter.h"

#include "Core/VStringArray.h"

class VEventLogDestination : public VReportMessageDestination
{
public:
    explicit VEventLogDestination(const WCHAR* sourceName);

    void ReportMessage(IReportMessageParams* message) override;
    void LogEvent(ILogEvent* event) override;
    // Writes nothing when the source cannot be registered: this is the last fallback, with no one to tell.
    void WriteEvent(DWORD id, const VStringArray& strings);
};
