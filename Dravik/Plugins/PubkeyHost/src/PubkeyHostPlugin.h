#pragma once
// What the plug-in keeps of the service that loaded it.

#include "Win32/Types.h"

struct IDravik;

// The service's interface, kept from SetIDravik; null before.
IDravik* GetPubkeyHostDravik();
// This plug-in's own image, whose message table holds its messages.
HMODULE GetPubkeyHostModule();
