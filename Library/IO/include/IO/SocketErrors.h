#pragma once
// Socket error values to report messages and back.

#include "Win32/Types.h"

struct IReportMessageParams;
class VReportMessageParams;

// Fills a report message for any error value: a message id (top bit set) as itself, 0 as no error, the common
// Winsock failures as the library's own worded messages, other Winsock codes as "Unexpected socket error" with the
// caller's source file and line, other codes as the system's text.
void VGetSocketErrorMessage(VReportMessageParams& message, DWORD error, const char* sourceFile, int line);
// The Winsock code for the message of a failed name lookup, so that a connect answer can carry it.
DWORD SocketErrorFromMessage(IReportMessageParams* message);
