#pragma once
// What the plug-in keeps of its host: its own image (the module of its messages) and the server's interfaces.

#include "Win32/Types.h"

struct IDravik;

// The plug-in's own image; every report message of the plug-in is created with it.
HMODULE SftpModule();
// The server, without a reference (the plug-in holds one while it is loaded); null before SetIDravik.
IDravik* SftpServer();
