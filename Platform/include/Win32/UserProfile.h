#pragma once
// User profiles, environment blocks and the known folders of an account, and network drives (which this
// platform has none of).
//
// A loaded profile is the PAM session of the token's logon (pam_open_session), one per account: the first load
// of an account opens it, further loads share it, and the last unload closes it (pam_close_session), whichever
// logon opened it. The profile handle is no registry key: it only unloads the profile (closing it does too).

#include "Win32/Types.h"

#define PI_NOUI 1u

struct PROFILEINFOW
{
    DWORD dwSize;
    DWORD dwFlags;
    LPWSTR lpUserName;
    LPWSTR lpProfilePath;
    LPWSTR lpDefaultPath;
    LPWSTR lpServerName;
    LPWSTR lpPolicyPath;
    HANDLE hProfile;
};
using LPPROFILEINFOW = PROFILEINFOW*;

// The token must come from a logon of this layer (ERROR_NO_SUCH_LOGON_SESSION otherwise). A session a PAM module
// refuses fails with ERROR_ACCESS_DENIED; one that fails for want of memory or descriptors with
// ERROR_NOT_ENOUGH_MEMORY or ERROR_TOO_MANY_OPEN_FILES; any other failure of a module with
// ERROR_FUNCTION_FAILED. A failed load leaves nothing open: the next one tries again.
BOOL LoadUserProfileW(HANDLE token, LPPROFILEINFOW profileInfo);
BOOL UnloadUserProfile(HANDLE token, HANDLE profile);

// A UTF-16 block of "NAME=value" strings, each ended by a zero, with a final zero; DestroyEnvironmentBlock frees
// it. The block holds, each replacing an earlier one of the same name: with inherit, the calling process's
// variables; PATH (/usr/local/bin:/usr/bin:/bin, with the sbin folders for root) and SystemDrive=Z:; the
// variables PAM's modules set for the token's logon; HOME, USER, LOGNAME and SHELL of the token's account. A null
// token is the calling process's account.
BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(LPVOID environment);

#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYMUSIC 0x000d
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_APPDATA 0x001a
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_MYPICTURES 0x0027
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// The folders of the token's account (a null token: the calling process's account), as Linux paths: documents,
// desktop, music and pictures from the account's XDG user folders (~/.config/user-dirs.dirs, read with the
// calling thread's identity), the home folder when that names none or names a folder that does not exist;
// application data is ~/.config; the program files folder is the one that holds the running program's folder.
// Other folders fail with E_INVALIDARG. The path buffer holds MAX_PATH
// characters.
HRESULT SHGetFolderPathW(HANDLE window, int folder, HANDLE token, DWORD flags, LPWSTR path);

// --- Network drives -----------------------------------------------------------------------------------------------

#define RESOURCE_CONNECTED 0x00000001u
#define RESOURCE_GLOBALNET 0x00000002u
#define RESOURCE_REMEMBERED 0x00000003u
#define RESOURCETYPE_ANY 0x00000000u
#define RESOURCETYPE_DISK 0x00000001u
#define RESOURCEUSAGE_ALL 0x00000013u
#define CONNECT_UPDATE_PROFILE 0x00000001u

struct NETRESOURCEW
{
    DWORD dwScope;
    DWORD dwType;
    DWORD dwDisplayType;
    DWORD dwUsage;
    LPWSTR lpLocalName;
    LPWSTR lpRemoteName;
    LPWSTR lpComment;
    LPWSTR lpProvider;
};
using LPNETRESOURCEW = NETRESOURCEW*;

// Every enumeration is empty (WNetEnumResourceW answers ERROR_NO_MORE_ITEMS); a connection cannot be made
// (ERROR_NO_NETWORK) and none can be cancelled (ERROR_NOT_CONNECTED).
DWORD WNetOpenEnumW(DWORD scope, DWORD type, DWORD usage, LPNETRESOURCEW resource, LPHANDLE enumeration);
DWORD WNetEnumResourceW(HANDLE enumeration, LPDWORD count, LPVOID buffer, LPDWORD bufferSize);
DWORD WNetCloseEnum(HANDLE enumeration);
DWORD WNetAddConnection2W(LPNETRESOURCEW resource, LPCWSTR password, LPCWSTR userName, DWORD flags);
DWORD WNetAddConnection3W(HWND owner, LPNETRESOURCEW resource, LPCWSTR password, LPCWSTR userName, DWORD flags);
DWORD WNetCancelConnection2W(LPCWSTR name, DWORD flags, BOOL force);
// No provider ever reports an error of its own: the code is 0 and both texts are empty.
DWORD WNetGetLastErrorW(LPDWORD error, LPWSTR errorBuffer, DWORD errorBufferSize, LPWSTR nameBuffer,
                        DWORD nameBufferSize);
