#pragma once
// The check behind ConfinementScope, for the file calls of the layer.

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Platform
{
// With no scope on the thread: true, the path unchanged. Under a scope: the path is replaced by one that reaches
// the same object through a descriptor of its folder, opened beneath the scope's folder; false with the last
// error set when the path leaves the scope (ERROR_ACCESS_DENIED) or its folder cannot be reached. The descriptor
// stays open until two further paths have been confined on the thread, so a call may confine two paths at once.
bool ConfineLinuxPath(std::string& linuxPath);

// openat2 beneath the folder descriptor, never through a magic link; relative "" is the folder itself. The mode
// counts only with O_CREAT.
int OpenBeneath(int rootFd, const std::string& relative, std::uint64_t flags, mode_t mode = 0);

// For a path that ConfineLinuxPath gave on this thread and still holds: the scope's folder descriptor and where
// the object lies beneath it. False for any other path.
bool FindConfined(const std::string& linuxPath, int& rootFd, std::string& relative);

// open(2) of a path, except that a path confined on this thread is opened again from the scope's folder and
// beneath it, so that a name swapped for a symbolic link after the check cannot lead the open out of the scope
// (EACCES).
int OpenConfined(const std::string& linuxPath, int flags, mode_t mode = 0);
}
