#pragma once
// The layer's machine: its system root and the drive table through which Windows paths reach Linux folders.

#include "Win32/Types.h"

#include <map>
#include <string>
#include <string_view>

namespace Platform
{
// The folder that holds the layer's state: $DRAVIK_SYSTEM_ROOT when set, else /var/lib/dravik, for every account
// (processes started for another account are given the starter's root). Read once per process.
const std::string& SystemRoot();
// The home folder of the process's effective account ($HOME when set).
std::string HomeFolder();
// The folder of the process's account's own state of a kind ("registry", "mutex"): the system root's folder of
// that name for root and for an account that may write it, else the account's ~/.local/share/dravik/<kind>. Not
// created here.
std::string AccountStateFolder(const std::string& kind);
// Makes every folder above a path that is missing (mode 0755), so that the path's own folder can be made with the
// mode it needs.
void MakeParentFolders(const std::string& path);

// Drive letters (upper case) and the Linux folders they stand for. Built in: C: is the system root's drive_c
// (created on first use) and Z: is /. The values of HKEY_LOCAL_MACHINE\SYSTEM\Dravik\Drives add drives or
// replace these: each is named after its drive ("D:") and holds a Linux folder (REG_SZ). Read once per process.
const std::map<WCHAR, std::string>& DriveTable();

// The Linux path a Windows path names. '\' and '/' both separate; "." and ".." are resolved as text and never
// climb above the drive's folder or /; a relative path is taken from the working folder. Fails with
// ERROR_PATH_NOT_FOUND for an empty path or a letter the table does not hold, ERROR_BAD_NETPATH for UNC paths
// and ERROR_FILE_NOT_FOUND for device paths ("\\.\").
DWORD ToLinuxPath(std::u16string_view windowsPath, std::string& linuxPath);
// The drive form of an absolute Linux path: the drive whose folder is the longest one holding it ("Z:" holds
// every path), then the rest with '\' ("/srv/ftp/a" is "Z:\srv\ftp\a"; a drive's own folder is "D:\").
// ERROR_BAD_PATHNAME for a path that does not start with '/'.
DWORD ToDrivePath(std::string_view linuxPath, std::u16string& windowsPath);
// The Linux folder of the first mount of a volume named "Volume{...}" (case ignored); false when no mounted volume
// has the name.
bool FindVolumeFolder(std::u16string_view volume, std::string& folder);
}

// Looks for a file: in the folders of path (separated by ';'), or with no path in the running program's folder,
// the current folder, then the folders of $PATH (separated by ':', as Linux keeps it); a name that is itself a
// full path is only looked at. The extension is added to a name that has none. Answers the full path's length
// and, through filePart, where its file name starts; a short buffer gets nothing and the answer is the size needed
// with the terminator; nothing found answers 0 with ERROR_FILE_NOT_FOUND. Differs from Windows: there are no
// system folders to search.
// The folder of the system's own programs: /usr/bin. Answers the length, or with a short buffer the size needed
// with the terminator.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

DWORD SearchPathW(LPCWSTR path, LPCWSTR fileName, LPCWSTR extension, DWORD bufferLength, LPWSTR buffer,
                  LPWSTR* filePart);
