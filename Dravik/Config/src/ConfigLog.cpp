/*
 * Sends configuration messages to the event log under a topic, first packing up to two insert
 * strings into the message when given an id, and passing over null ones.
 */
#include "Config/ConfigLog.h"

#include "IO/VLogEvent.h"

void LogConfigMessage(int topic, VReportMessageParams& message)
{
    VLogEvent event;
    event.SetTopic(topic);
    event.SetMessage(&message);
    event.Log();
}

void LogConfigMessage(int topic, DWORD messageId, const WCHAR* insert1, const WCHAR* insert2)
{
    VReportMessageParams message(messageId);
    if (insert1 != nullptr)
        message.AddString(insert1);
    if (insert2 != nullptr)
        message.AddString(insert2);
    LogConfigMessage(topic, message);
}
