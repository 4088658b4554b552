#pragma once
// The control panel's command line: the trace level, the configuration to edit (on this machine or another) and
// the product whose registry key, window caption and service the panel works on.

#include "Core/VUnicodeString.h"

struct PanelCommandLine
{
    int traceLevel = 0;
    VUnicodeString configurationName = u"Server";
    // Empty: the local registry.
    VUnicodeString remoteHost;
    VUnicodeString productName = u"Dravik";
    VUnicodeString productServiceName = u"DravikSSH2";
};

// Walks the arguments after the program's name; stops at the first argument that is no known option and at an
// option without its value, keeping what came before.
void ParseCommandLine(int argc, const WCHAR* const* argv, PanelCommandLine& options);
// "name" selects a local configuration; "ssh2://host" and "ssh2://host/name" (scheme in any case) one on a host.
void ParseConfigSpec(const VUnicodeString& value, PanelCommandLine& options);
