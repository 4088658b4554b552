#pragma once
// Helpers that turn setting text into the form its users need.

#include "Core/VUnicodeString.h"

#include <cstdint>

// The long, canonical form of a path (full path, long names, drive letter in upper case), also when its last
// parts do not exist yet: the longest leading part that exists is made canonical and the rest appended. When a
// form was worked out the caller's variable takes it too; otherwise (the path cannot be examined, or no leading
// part exists) the path comes back unchanged.
VUnicodeString VMakeLongPathName(VUnicodeString& path);

// "host" or "host:port" of the "Syslog Server" setting: the text is cut at every colon; the host is the first
// part and the port the number that starts the second (514 when it is missing or not a number up to 65535). An
// IPv6 host stands in brackets ("[fe80::1]:1514"), which the host loses.
void VParseSyslogServerAddress(const WCHAR* text, VUnicodeString& host, std::uint16_t& port);
