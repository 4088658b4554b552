#pragma once
// The account a service is installed to run as, read from its service configuration.

#include "Core/VSid.h"
#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

// The account's name, qualified by its domain; empty for the local system, or when the configuration cannot be
// read (known tells which).
VUnicodeString VGetServiceAccount(const WCHAR* serviceName, bool& known);
// That account's SID; null for the local system, or when the configuration or the account cannot be read.
VSid VGetServiceAccountSid(const WCHAR* serviceName);
