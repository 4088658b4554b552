#include "IO/VConsoleDestination.h"

#include "IO/VConsoleWrite.h"
#include "IO/VLogEvent.h"
#include "IO/VReportMessageParams.h"

VConsoleDestination::VConsoleDestination() : VReportMessageDestination(u"")
{
}

void VConsoleDestination::ReportMessage(IReportMessageParams* message)
{
    if (IsTopicEnabled(message->GetTopic()))
        VConsoleWriteError(u"%1", message->GetText());
}

void VConsoleDestination::LogEvent(ILogEvent* event)
{
    if (!IsTopicEnabled(event->GetTopic()))
        return;
    VReportMessageParams copy;
    if (IReportMessageParams* message = event->GetMessage())
    {
        copy.Assign(message);
        message->Release();
    }
    VConsoleWriteError(u"%1", copy.GetText());
}
