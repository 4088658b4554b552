#pragma once
// The start of a real folder's listing, shared by the directory handle and the checks that a folder can be
// listed.

#include "Core/VString.h"

#include "Win32/File.h"

// Checks that the path is a folder (ERROR_PATH_NOT_FOUND when it is a file) and finds its first entry; 0 with the
// find handle open, else the system error and no handle.
DWORD OpenDirectoryListing(const VString& realPath, HANDLE& find, WIN32_FIND_DATAW& entry);
