#pragma once
// What the library offers any host about the desktop around it: opening an address in the user's browser,
// launchers on the desktop and in the user's application menu, starting the update program, the four folder
// texts a host keeps here, splitting a local path into an existing folder and a name, the main window, and the
// process's user-interface languages.

#include "Core/VUnicodeString.h"
#include "Mfc/CWnd.h"

#include <string>

class IString;

// Opens the address with the desktop's handler for it; when none takes it, beeps.
void OpenURLWithoutConfig(const WCHAR* url);

// A launcher of the target with the arguments, "<name>.desktop" on the user's desktop, or in the user's
// application menu (the favourites of this desktop); true when the file was written.
bool VCreateDesktopShortcut(const WCHAR* target, const WCHAR* arguments, const WCHAR* name, CWnd* owner);
bool VCreateFavoritesShortcut(const WCHAR* target, const WCHAR* arguments, const WCHAR* name, CWnd* owner);

// Starts "FelmoraUpdate.exe" from the program's folder with the line "<path>"!first!product!second, unless the
// update program already runs (it holds its mutex). False, after 0xE1330020 in a box, when it cannot start.
bool StartFelmoraUpdate(const char* first, const WCHAR* second, const WCHAR* productName);
// The mutex the update program holds while it runs.
extern const WCHAR* const kFelmoraUpdateMutexName;

void GetZelConfigPathSub(IString* path);
void GetZelInstallPathSub(IString* path);
void GetZelUserDataPathSub(IString* path);
void GetZelSshDataPathSub(IString* path);
void SetZelConfigPathSub(const WCHAR* path);
void SetZelInstallPathSub(const WCHAR* path);
void SetZelUserDataPathSub(const WCHAR* path);
void SetZelSshDataPathSub(const WCHAR* path);

// Splits a local path into its folder and file name; a folder gives itself and an empty name, a drive its root.
// True when the folder exists.
bool VExtractLocalDirectory(const WCHAR* path, VUnicodeString& folder, VUnicodeString& fileName);

// The window handle of the calling thread's main window; null when the thread has no thread object or its
// object no main window.
HWND VGetMainWindow();

// Makes the process prefer "fr-CA" then "en-US" for a locale beginning with "fr" (any case), else "en-US" only.
// True, with the chosen locale "fr_CA" or "en_US", when the process's list then begins with the first asked for;
// otherwise false, the chosen locale unchanged. Nothing on this system reads the list yet: the texts stay English.
bool VSetUiLanguage(const char* locale, std::string& chosen);
