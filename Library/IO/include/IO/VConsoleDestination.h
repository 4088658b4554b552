#pragma once
// The console of a command-line program as a destination: every listed message's text goes to standard error.
// It prints a tool's own answers to whoever started it, usage texts with their line ends among them, so inserts
// are printed as they stand; the server's console, which shows what clients send, is VEmulatorDestination.

#include "IO/VReportMessageRouter.h"

class VConsoleDestination : public VReportMessageDestination
{
public:
    VConsoleDestination();

    void ReportMessage(IReportMessageParams* message) override;
    // An event without a message prints the text of id 0.
    void LogEvent(ILogEvent* event) override;
};
