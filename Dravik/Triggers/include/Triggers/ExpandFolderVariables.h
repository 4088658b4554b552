#pragma once
// The session variables of a virtual root's name and path, expanded for one user.

#include "Core/VUnicodeString.h"

struct IUser;

// In the path "%HOME%" (the loaded environment's HOME; left alone while the environment is not loaded), in both
// texts "%USER%" (the user name without domain), in the path "%MYDOCUMENTS%", "%DESKTOP%", "%MYMUSIC%",
// "%MYPICTURES%" (the user's folders) and "%PROGRAMFILES%". Each token is found ignoring case and replaced at its
// first occurrence only; a folder that cannot be found leaves its token. Folders come in the platform's form.
void ExpandFolderVariables(IUser* user, VUnicodeString& name, VUnicodeString& path);
