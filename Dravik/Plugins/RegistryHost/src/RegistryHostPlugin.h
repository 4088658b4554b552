#pragma once
// What the plug-in keeps of the service that loaded it.

#include "Win32/Types.h"

// This plug-in's own image, whose message table holds its messages.
HMODULE GetRegistryHostModule();
