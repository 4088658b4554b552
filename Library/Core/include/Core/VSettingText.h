#pragma once
// Helpers that turn setting text into the form its users need.

#include "Core/VUnicodeString.h"

#include <cstdint>

// "host" or "host:port" of the "Syslog Server" setting: the text is cut at every colon; the host is the first
// part and the port the number that starts the second (514 when it is missing or not a number up to 65535).
void VParseSyslogServerAddress(const WCHAR* text, VUnicodeString& host, std::uint16_t& port);
