#pragma once
// The loaded-profile map: all sessions of one Windows user share one loaded user profile, found by the text form
// of the user's SID. The map holds plain pointers and no references of its own; a profile is in it from its
// creation until its final release takes it out. The lock is the map's only guard (lock order: a user object's
// lock, then this one), and the profiles take it around their own load state too. Both are built before the
// program's main routine runs; at exit the map is emptied without touching the profiles.

#include "Core/VCriticalSection.h"
#include "Core/VMap.h"
#include "Core/VUnicodeString.h"

class VWin32ProfileInfo;

using LoadedProfileMapType = VMap<VUnicodeString, VWin32ProfileInfo*>;

LoadedProfileMapType& LoadedProfileMap();
VCriticalSection& LoadedProfileLock();
