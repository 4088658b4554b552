#pragma once
// What the service program's command line asks for, carried from its parser to its runner: the mode of the run,
// the configuration name, and, when the command line cannot be used, the message to print instead.

#include "Core/VUnicodeString.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Types.h"

// The modes of a run.
namespace ServiceMode
{
constexpr DWORD Service = 0; // under the service manager
constexpr DWORD Emulate = 1; // under the console emulator ("-emulate")
constexpr DWORD Install = 2; // "-install"
constexpr DWORD Remove = 3;  // "-remove"
constexpr DWORD Version = 4; // "-version"
}

class ServiceCommandLine
{
public:
    // The program name as invoked and the process-wide service name in force; a null text gives an empty one.
    ServiceCommandLine(const WCHAR* programName, const WCHAR* serviceName);
    ServiceCommandLine(const ServiceCommandLine&) = delete;
    ServiceCommandLine& operator=(const ServiceCommandLine&) = delete;

    // The value given with "-config" or "-f".
    VUnicodeString configurationName;
    DWORD mode;
    // Gives the console emulator "start" before its loop; no switch sets it.
    bool startAtOnce;
    // Id 0 while the command line is usable; otherwise the message that the runner prints.
    VReportMessageParams error;
    // Inserts %3 and %4 of the usage message.
    VUnicodeString programName;
    VUnicodeString serviceName;
};
