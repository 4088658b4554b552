#include "Triggers/ExpandFolderVariables.h"

#include "Triggers/VReplaceFirst.h"

#include "Server/Logon/IUser.h"

#include "Win32/UserProfile.h"

namespace
{
// Replaces the token by the folder, looked up only when the token is there (a lookup reads the user's files).
void ReplaceFolder(VUnicodeString& path, const WCHAR* token, int folder, HANDLE userToken)
{
    VUnicodeString upper(path);
    upper.MakeUpper();
    if (upper.Find(token) < 0)
        return;
    WCHAR found[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, folder, userToken, SHGFP_TYPE_CURRENT, found)))
        VReplaceFirst(path, token, found, false, 0);
}
}

void ExpandFolderVariables(IUser* user, VUnicodeString& name, VUnicodeString& path)
{
    if (IUserEnvironment* environment = user->GetUserEnvironment())
    {
        VUnicodeString home;
        environment->GetEnvironmentVariable(u"HOME", home);
        VReplaceFirst(path, u"%HOME%", home, false, 0);
        environment->Release();
    }
    VUnicodeString userName;
    user->GetUserName(userName);
    VReplaceFirst(name, u"%USER%", userName, false, 0);
    VReplaceFirst(path, u"%USER%", userName, false, 0);
    // Without a logon token there are no folders of the user: a null token would name the service's own.
    if (HANDLE token = user->GetToken())
    {
        ReplaceFolder(path, u"%MYDOCUMENTS%", CSIDL_PERSONAL, token);
        ReplaceFolder(path, u"%DESKTOP%", CSIDL_DESKTOPDIRECTORY, token);
        ReplaceFolder(path, u"%MYMUSIC%", CSIDL_MYMUSIC, token);
        ReplaceFolder(path, u"%MYPICTURES%", CSIDL_MYPICTURES, token);
    }
    ReplaceFolder(path, u"%PROGRAMFILES%", CSIDL_PROGRAM_FILES, nullptr);
}
