#pragma once
// How the setting classes publish what they find wrong while loading.

#include "IO/VReportMessageParams.h"

#include "Win32/Types.h"

// Topics of the settings' own messages. Elements that cannot be read are warnings: the older topic 104 reached no
// destination, so an administrator never learnt why an entry vanished.
enum ConfigLogTopic
{
    ConfigTopicError = 0,
    ConfigTopicWarning = 1,
    // What the checks of an imported configuration find: written to the operation's log.
    ConfigTopicValidation = 104,
};

// Publishes the message as a log event of the topic.
void LogConfigMessage(int topic, VReportMessageParams& message);
// The same for a message made of an id and up to two inserts.
void LogConfigMessage(int topic, DWORD messageId, const WCHAR* insert1, const WCHAR* insert2 = nullptr);
