#pragma once
// The stored text of one filter rule: type letter, "allow" or "deny", address, port and an optional comment, the
// form that the connection and port-forward filter tables and the network subconfiguration map keep.

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

// out = "type,access,address,port", then "," and the comment when the comment is not empty.
void FormatFilterRule(VUnicodeString& out, const WCHAR* type, const WCHAR* access, const WCHAR* address,
                      const WCHAR* port, const WCHAR* comment);
