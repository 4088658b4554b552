#pragma once
// A destination that keeps what reaches it: the id, topic and text of each message, and the topic and message
// id of each event.

#include "IO/IReportMessageParams.h"
#include "IO/VLogEvent.h"
#include "IO/VReportMessageRouter.h"

#include <string>
#include <vector>

class RecordingDestination : public VReportMessageDestination
{
public:
    struct Entry
    {
        DWORD id;
        int topic;
        std::u16string text;
        bool event;
    };

    explicit RecordingDestination(const WCHAR* name = u"recorder") : VReportMessageDestination(name) {}

    void ReportMessage(IReportMessageParams* message) override
    {
        if (IsTopicEnabled(message->GetTopic()))
            entries.push_back({message->GetMessageId(), message->GetTopic(), message->GetText(), false});
    }
    void LogEvent(ILogEvent* event) override
    {
        if (!IsTopicEnabled(event->GetTopic()))
            return;
        IReportMessageParams* message = event->GetMessage();
        entries.push_back({message != nullptr ? message->GetMessageId() : 0, event->GetTopic(),
                           message != nullptr ? message->GetText() : u"", true});
        if (message != nullptr)
            message->Release();
    }

    std::vector<Entry> entries;
};
