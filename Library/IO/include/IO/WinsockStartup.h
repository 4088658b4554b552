#pragma once
// The computer's own name and the process's one WinSock start-up.

#include "Core/VUnicodeString.h"

class VReportMessageParams;

// Form 1: the fully qualified DNS name; form 2: the NetBIOS name; any other form: false.
bool GetLocalHostName(int form, VUnicodeString& name);
// Form 1 of GetLocalHostName, or the empty string when it cannot be read.
VUnicodeString GetFullyQualifiedHostName();
// Starts WinSock 2.0 for the process; on false the report explains why.
bool StartWinsock(VReportMessageParams& error);
void StopWinsock();
