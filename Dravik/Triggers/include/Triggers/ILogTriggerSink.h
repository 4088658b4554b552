#pragma once
// Where a trigger writes its log lines, completed with the context of the connection that raised the event.

#include "IO/IReportMessageParams.h"

#include "Win32/Unknown.h"

struct ILogTriggerSink : IUnknown
{
    virtual void LogMessage(IReportMessageParams* message) = 0;
    virtual void LogDebugMessage(IReportMessageParams* message) = 0;

protected:
    ~ILogTriggerSink() = default;
};
