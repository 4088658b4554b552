#pragma once
// Fills a caller's message record with one of WireCore's messages, so the record names WireCore's module.

#include "IO/IReportMessageParams.h"
#include "Win32/Types.h"

#include <initializer_list>
#include <string>

namespace SSH2
{
void SetWireCoreMessage(IReportMessageParams* out, DWORD messageId, std::initializer_list<std::string> inserts = {});
}
