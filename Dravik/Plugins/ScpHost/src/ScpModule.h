#pragma once
// What the plug-in keeps of its host: its own image (the module of its messages) and the server's interface.

#include "Win32/Types.h"

struct IDravik;

HMODULE ScpModule();
// The server, without a reference (the plug-in holds one while it is loaded); null before SetIDravik.
IDravik* ScpServer();
