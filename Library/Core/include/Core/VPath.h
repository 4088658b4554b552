#pragma once
// Building and taking apart paths, the program's own path, drive roots and folder creation. Paths are Windows
// paths as the platform layer takes them: drive letters, '\' and '/' separators, UNC, and Linux paths that
// start with '/'.

#include "Core/VSecurityDescriptor.h"
#include "Core/VString.h"
#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

// a and b joined with one '\' (only '\' counts at the junction); an empty a gives "\" followed by b.
VUnicodeString VJoinPath(const WCHAR* first, const WCHAR* second);
// a and b joined in a's form: after a Linux path (one that starts with '/') with one '/', as a Linux user expects
// to see it; else as VJoinPath.
VUnicodeString VJoinPathInForm(const WCHAR* first, const WCHAR* second);

// The parent folder of a path and its last component. The separators are '\' and '/' when bothSeparators is
// true, else '/' only. A bare drive ("X:", "X:\") and a lone separator have neither parent nor name.
VUnicodeString VSplitParentPath(const WCHAR* path, VUnicodeString& name, bool bothSeparators);
VUnicodeString VGetParentPath(const WCHAR* path);

// Whether c is the first or (when the set has two) the second character of the separator set.
bool VIsPathSeparator(WCHAR c, const WCHAR* separators);
// The greatest index of either separator of the set in the path; -1 when none.
int VFindLastPathSeparator(const WCHAR* separators, const WCHAR* path);
// The same on UTF-8 paths.
VString VSplitParentPath(const VString& path, VString& name, bool bothSeparators);
VString VGetParentPath(const VString& path, bool bothSeparators);
bool VIsPathSeparator(char c, const char* separators);
int VFindLastPathSeparator(const char* separators, const VString& path);

// The full path of the running program, and its folder (where plug-ins and configuration files are found).
VUnicodeString VGetModulePath();
VUnicodeString VGetModuleDirectory();

// True when the path is only a drive: "X:" or "X:\"; the letter is its first character.
bool VGetDriveLetter(const WCHAR* path, WCHAR& letter);
// True when the full path of the path is a drive; exists tells whether that drive has a root.
bool VIsDriveRoot(const WCHAR* path, bool& exists);

// Folder (drive and folder, a trailing separator removed unless the folder is the root), name and extension
// (with its dot).
void VSplitPath(const WCHAR* path, VUnicodeString& folder, VUnicodeString& name, VUnicodeString& extension);
void VSplitDirectoryAndName(const WCHAR* path, VUnicodeString& folder, VUnicodeString& fileName);

// CreateDirectoryW, with the descriptor when one is given; an existing drive root answers ERROR_ALREADY_EXISTS.
bool VCreateDirectory(const WCHAR* path, const VSecurityDescriptor* descriptor = nullptr);
// Creates the folder and its missing parents, each with the descriptor; true when the folder exists at the end
// (an existing folder leaves ERROR_ALREADY_EXISTS as the last error).
bool VCreateDirectoryTree(const WCHAR* path, const VSecurityDescriptor* descriptor = nullptr);
bool VCreateDirectoryTreeAnsi(const char* path);
