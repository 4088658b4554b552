#pragma once
// The provider library's module-wide state: its own image (the table of its messages), its message router and
// the count of what keeps it loaded.

#include "IO/VReportMessageRouter.h"

#include "Win32/Types.h"

// The provider's class id, the one its class registration names.
inline constexpr CLSID CLSID_DravikManagementProvider = {
    0x5E8A3C71, 0x2B4D, 0x4F6A, {0x9C, 0x1E, 0x7D, 0x3B, 0x2A, 0x4F, 0x6E, 0x01}};

HMODULE ProviderModule();
// The router every provider object's event-log destination is attached to; it outlives them.
VReportMessageRouter& ProviderRouter();
void LockModule();
void UnlockModule();
