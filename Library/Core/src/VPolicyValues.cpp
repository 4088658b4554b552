/*
 * Looks up DWORD settings in several registry places and takes the first hit. GetPolicyValue asks
 * for the machine's policy, the user's policy and the maker's global key, then the product's own
 * key, and falls back to the caller's default.
 */
#include "Core/VPolicyValues.h"

#include "Core/VRegistryKey.h"

#include "IO/ProductInfo.h"

#include "Win32/Text.h"

namespace
{
constexpr WCHAR kPolicyPath[] = u"Software\\Policies\\Felmora";
constexpr WCHAR kTerminalClient[] = u"Tellmark";

bool ReadDword(HKEY root, const VUnicodeString& path, const WCHAR* valueName, DWORD& value)
{
    VRegistryKey key(root, path, KEY_QUERY_VALUE, 0, nullptr, false);
    return key.GetDword(valueName, value);
}
}

bool ReadPolicyValue(const WCHAR* valueName, DWORD& value)
{
    return ReadDword(HKEY_LOCAL_MACHINE, kPolicyPath, valueName, value) ||
           ReadDword(HKEY_CURRENT_USER, kPolicyPath, valueName, value) ||
           ReadDword(HKEY_LOCAL_MACHINE, MakerRootPath() + VUnicodeString(u"\\Global"), valueName, value);
}

bool ReadProductValue(const WCHAR* valueName, const WCHAR* product, const WCHAR* subkey, DWORD& value)
{
    if (product == nullptr || subkey == nullptr)
        return false;
    const VUnicodeString sub = VUnicodeString(u"\\") + VUnicodeString(subkey);
    if (ReadDword(HKEY_LOCAL_MACHINE, GetProductRegistryPath(product) + sub, valueName, value))
        return true;
    const size_t prefix = lstrlenW(kTerminalClient);
    // Compares just the first 8 characters, so a longer product name that starts with
    // kTerminalClient also gets the second path.
    if (_wcsnicmp16(product, kTerminalClient, prefix) != 0)
        return false;
    const VUnicodeString older = VUnicodeString(u"SOFTWARE\\Felmora Technologies\\") + VUnicodeString(product) +
                                 VUnicodeString(u" 3.0") + sub;
    return ReadDword(HKEY_LOCAL_MACHINE, older, valueName, value);
}

DWORD GetPolicyValue(const WCHAR* valueName, const WCHAR* product, const WCHAR* subkey, DWORD defaultValue)
{
    DWORD value = 0;
    // Success is judged by the return value, not by the number: a stored 0 wins over a default of
    // 1.
    if (ReadPolicyValue(valueName, value) || ReadProductValue(valueName, product, subkey, value))
        return value;
    return defaultValue;
}

bool IsFipsModeEnabled()
{
    // Without product and subkey only the three shared places are read; if none has the value, the
    // mode is off.
    return GetPolicyValue(u"Enable FIPS Mode", nullptr, nullptr, 0) != 0;
}
