#pragma once
// Not a Windows call: makes the registry writes of the calling thread to the hive of the key (a key or
// HKEY_LOCAL_MACHINE) one transaction until EndRegistryTransaction on the same thread, which applies them all
// (commit) or none. A write that fails inside it is undone alone; the caller then ends the whole without commit.
// Meanwhile the hive waits for the transaction in the process's other threads and in other processes, so it is
// for short runs of writes. One transaction per thread (ERROR_BUSY for a second); writes to another hive are not
// part of it.

#include "Win32/Registry.h"

namespace Platform
{
LSTATUS BeginRegistryTransaction(HKEY key);
LSTATUS EndRegistryTransaction(bool commit);
}
