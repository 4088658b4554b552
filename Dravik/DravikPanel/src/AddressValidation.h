#pragma once
// The checks of a typed address, an address with its network mask and a port range, shared by every dialog that
// asks for them, so that all accept and refuse the same texts with the same messages. None of them looks a name
// up: an address passes only when it is numeric already.

#include "Core/VUnicodeString.h"
#include "Win32/Types.h"

class CDataExchange;
struct IReportMessageParams;

// Saving only: an empty text, or one that is no dotted-quad IPv4 or IPv6 address, fails the exchange at the control
// the caller prepared last.
void ValidateNumericAddress(CDataExchange* exchange, const VUnicodeString& address);
// Saving only: an empty mask first, then an address that makes no address object, then a mask that is no mask of
// the address's family (IPv4: a dotted mask of contiguous bits or a prefix length; IPv6: a prefix length).
void ValidateAddressAndMask(CDataExchange* exchange, const VUnicodeString& address, const VUnicodeString& mask);
// Both ports from 1 to 65535 and the minimum not above the maximum; otherwise false with the message set. Shows
// nothing: the caller words the failure.
bool ValidatePortRange(DWORD minimum, DWORD maximum, IReportMessageParams* message);
