#pragma once
// The machine-wide lock every writer of the configuration holds while it saves (CreateConfigWriteMutex), named
// here alone so that a program may take it without the settings record.

#include "Win32/Types.h"

inline constexpr const WCHAR kConfigWriteMutexName[] = u"Global\\{6F1C2A9E-4B7D-4E2A-9C3F-5D8B0E7A1F24}";
