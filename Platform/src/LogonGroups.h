#pragma once
// The processes of a logon, kept together in a control group of their own: every program started for the logon
// joins it before it runs, and everything that program starts stays in it, wherever it goes (a new session, a
// double fork). Ending the logon's processes kills the group at once, without looking at any other process.

#include "Win32/Security.h"

namespace Platform
{
// A descriptor of the logon's group's folder, for a new child to start in (the caller closes it); -1 where this
// process may make no control groups.
int LogonGroupJoinDescriptor(LUID logonId);
}
