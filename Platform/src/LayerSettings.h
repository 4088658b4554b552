#pragma once
// The layer's own settings, kept as REG_SZ values under HKEY_LOCAL_MACHINE and read without key security (the
// layer needs them to build the tokens that key security is checked against).

#include "Win32/Types.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Platform
{
// The value when it exists; otherwise make() is stored and returned. Two processes that race store one value.
std::u16string GetOrCreateLayerSetting(std::u16string_view keyPath, std::u16string_view valueName,
                                       const std::function<std::u16string()>& make);
// The value (of the public hive for a key every account reads, else of the machine hive), or empty when it does not
// exist (nothing is stored).
std::u16string ReadLayerSetting(std::u16string_view keyPath, std::u16string_view valueName);
// Signals event once, when a value or subkey of the key (or the key itself) is written or removed by this process
// or another; the watch stands when the call returns, so nothing written after it is missed. False when the hive
// cannot be opened.
bool WatchLayerKey(std::u16string_view keyPath, HANDLE event);
// How many registry writes this process has made: a reader that cached what it read sees its own process's writes
// at once, without waiting for the watch's report.
uint64_t RegistryWriteCount();
}
