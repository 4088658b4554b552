#pragma once
// Listen addresses are stored without a port when they use the service's own port; the load gives them that port.

#include "Core/VStringArray.h"
#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

// A numeric address without a port becomes its text form with the port; true when it changed. Text that is no
// numeric address, or that names a port already, stays as it is.
bool ApplyDefaultPort(VUnicodeString& address, USHORT port);
// ApplyDefaultPort on every element.
void ApplyDefaultPortToList(VStringArray& addresses, USHORT port);
