#pragma once
// Creation security of files and folders: the DACL of a descriptor given at creation becomes the new object's
// permission bits.

#include "Win32/Synch.h"

#include <string>
#include <sys/types.h>

namespace Platform
{
// The mode for a new file or folder from the descriptor in the attributes; false when there is none to apply.
// Entries for the creator (the descriptor's owner or the caller's user) give the owner bits, entries for the
// caller's primary group the group bits, and entries for Everyone, Authenticated Users and Users all three;
// denied rights are taken away again. Read, write and execute come from the generic and the file rights. Other
// accounts have no place in the permission bits (administrators and the system pass them anyway). New files
// never become executable this way.
bool ModeFromSecurityAttributes(const SECURITY_ATTRIBUTES* attributes, bool folder, mode_t& mode);
// Gives a new file or folder the owner its descriptor names, when that is a user account of this machine other
// than the one that made it (a service making a folder for a user): the owner's uid, and the descriptor's group or
// else the owner's primary group. 0, nothing to do included; ERROR_INVALID_OWNER when the caller may not give the
// object away.
DWORD ApplyOwnerFromSecurityAttributes(const std::string& path, const SECURITY_ATTRIBUTES* attributes);
}
