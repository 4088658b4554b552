#pragma once
// Switches read as machine or user policy before, or instead of, a program's own configuration.

#include "Win32/Types.h"

// The DWORD of the first location that has it: HKLM then HKCU "Software\Policies\Felmora", then HKLM
// "SOFTWARE\Felmora\Global"; then, with a product and a subkey, the product's key and that subkey (and for the
// maker's terminal client the layout of its older releases); else the default.
DWORD GetPolicyValue(const WCHAR* valueName, const WCHAR* product, const WCHAR* subkey, DWORD defaultValue);
// The three policy locations.
bool ReadPolicyValue(const WCHAR* valueName, DWORD& value);
// The product locations; false at once without a product or a subkey.
bool ReadProductValue(const WCHAR* valueName, const WCHAR* product, const WCHAR* subkey, DWORD& value);
bool IsFipsModeEnabled();
