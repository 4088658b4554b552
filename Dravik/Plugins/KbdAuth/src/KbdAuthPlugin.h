#pragma once
// What the plug-in keeps of the service that loaded it, and how its parts log.

#include "IO/VReportMessageParams.h"

#include "Win32/Types.h"

#include <initializer_list>

class RadiusConfig;
struct IDravik;

// The service's interface, kept from SetIDravik; null before and after the unload.
IDravik* GetKbdAuthDravik();
// This plug-in's image, whose message table holds its messages.
HMODULE GetKbdAuthModule();
// The plug-in's RADIUS settings, with a reference; null before the provider was initialised and after unload.
RadiusConfig* GetRadiusConfig();

// An empty message of this plug-in's table, to be filled.
VReportMessageParams KbdAuthMessage(DWORD messageId);
// Logs one of the plug-in's messages on the authentication topic; with a session the session number is the
// first insert ("%1!05d!") and the event's session.
void LogKbdAuth(DWORD messageId, std::initializer_list<const WCHAR*> inserts);
void LogKbdAuthSession(DWORD sessionId, DWORD messageId, std::initializer_list<const WCHAR*> inserts);

// The authentication topic of the log.
constexpr int kKbdAuthTopic = 101;
