#pragma once
// The console of a command-line program as a destination: every listed message's text goes to standard error.

#include "IO/VReportMessageRouter.h"

class VConsoleDestination : public VReportMessageDestination
{
public:
    VConsoleDestination();

    void ReportMessage(IReportMessageParams* message) override;
    // An event without a message prints the text of id 0.
    void LogEvent(ILogEvent* event) override;
};
