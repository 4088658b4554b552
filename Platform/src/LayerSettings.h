#pragma once
// The layer's own settings, kept as REG_SZ values under HKEY_LOCAL_MACHINE and read without key security (the
// layer needs them to build the tokens that key security is checked against).

#include <functional>
#include <string>

namespace Platform
{
// The value when it exists; otherwise make() is stored and returned. Two processes that race store one value.
std::u16string GetOrCreateLayerSetting(std::u16string_view keyPath, std::u16string_view valueName,
                                       const std::function<std::u16string()>& make);
// The value of the machine hive, or empty when it does not exist (nothing is stored).
std::u16string ReadLayerSetting(std::u16string_view keyPath, std::u16string_view valueName);
}
