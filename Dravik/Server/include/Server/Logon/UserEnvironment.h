#pragma once
// Home folders of logged-on users.

#include "Win32/Types.h"

// The path opens as a folder for the calling (impersonating) thread.
bool IsAccessibleDirectory(const WCHAR* path);
