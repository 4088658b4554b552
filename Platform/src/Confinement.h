#pragma once
// The check behind ConfinementScope, for the file calls of the layer.

#include <string>

namespace Platform
{
// With no scope on the thread: true, the path unchanged. Under a scope: the path is replaced by one that reaches
// the same object through a descriptor of its folder, opened beneath the scope's folder; false with the last
// error set when the path leaves the scope (ERROR_ACCESS_DENIED) or its folder cannot be reached. The descriptor
// stays open until two further paths have been confined on the thread, so a call may confine two paths at once.
bool ConfineLinuxPath(std::string& linuxPath);
}
