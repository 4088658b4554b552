#pragma once
// The process-wide names of the service program: set at start from the command line, read for the whole run.

#include "Core/VUnicodeString.h"

// "DravikSSH2" unless "-service" or "--product" named another.
const WCHAR* GetServiceName();
void SetServiceName(const WCHAR* name);
const WCHAR* GetServiceDisplayName();
void SetServiceDisplayName(const WCHAR* name);
const WCHAR* GetEventSourceName();
void SetEventSourceName(const WCHAR* name);
// "Dravik" unless "--product" named another; it selects the configuration's registry key.
const WCHAR* GetProductName();
void SetProductName(const WCHAR* name);
