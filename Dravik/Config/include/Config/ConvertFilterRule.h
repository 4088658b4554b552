#pragma once
// Filter rules as a text configuration writes them: comma-separated fields, each a keyword, a blank or tab and a
// value ("access allow, ip 10.1.2.3, comment office"). Keywords in any case: "host", "ip", "netmask", "domain"
// (the first present in that order gives the rule's type and address), "access" ("allow" or "deny", "deny" when
// absent), "port" (read only for rules that carry a port, "0" when absent) and "comment"; others are ignored, and
// a keyword given twice keeps its last value.

#include "Core/VUnicodeString.h"
#include "IO/IReportMessageParams.h"

// The stored form of the rule (FormatFilterRule), with the error record reset to id 0; on failure an empty text
// and the error record says why (0xE129000C to 0xE129000F).
VUnicodeString ConvertFilterRule(const VUnicodeString& rule, bool withPort, IReportMessageParams* error);
