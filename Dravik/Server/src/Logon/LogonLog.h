#pragma once
// Log lines about one user: the session number first, the event carrying the session and the account name.

#include "IO/VReportMessageParams.h"

#include "Win32/Types.h"

#include <initializer_list>

class VTime;
struct IUser;

// Logs the message as an event of the user's session and account.
void LogUserEvent(IUser* user, int topic, VReportMessageParams& message);
// Builds the message with the session number as %1, the account name as %2, the inserts after, and logs it.
void LogUserMessage(IUser* user, int topic, DWORD messageId, std::initializer_list<const WCHAR*> inserts = {});
// "%1: %2 took %3 to finish." for a call into the system that started at start, at debug level 3 and above.
void LogCallTiming(IUser* user, const WCHAR* call, const VTime& start);
