#pragma once
// The layer's state folder: DRAVIK_SYSTEM_ROOT when set, else /var/lib/dravik for root and
// ~/.local/share/dravik for other users.

#include <string>

namespace Platform
{
std::string SystemRootPath();
// A folder below the system root, created (with its parents) when missing; mode applies to folders made here.
std::string SystemFolder(const char* name, unsigned mode);
}
