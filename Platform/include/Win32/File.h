#pragma once
// Files, folders and paths. Paths are Windows paths: a drive letter maps to a Linux folder through the
// layer's drive table (Win32/Paths.h), '\' and '/' both separate, and a path that starts with a separator is a
// Linux path. UNC paths name network shares, which this platform has none of: they fail with
// ERROR_BAD_NETPATH. Linux names stay case-sensitive.

#include "Win32/Overlapped.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Types.h"

#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#endif
#ifndef DELETE
#define DELETE 0x00010000u
#endif

#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_ADD_SUBDIRECTORY 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_TRAVERSE 0x0020u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001u
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002u

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define COPY_FILE_FAIL_IF_EXISTS 0x00000001u
#define COPY_FILE_COPY_SYMLINK 0x00000800u

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))


struct BY_HANDLE_FILE_INFORMATION
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

struct WIN32_FIND_DATAW
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
    // The layer's own, from the same look at the entry: its POSIX mode with the type bits, its link count, and
    // its owner and group as numeric ids and as the SIDs that GetFileStatByHandle gives.
    DWORD dwPosixMode;
    DWORD nNumberOfLinks;
    DWORD dwOwnerId;
    DWORD dwGroupId;
    BYTE OwnerSid[SECURITY_MAX_SID_SIZE];
    BYTE GroupSid[SECURITY_MAX_SID_SIZE];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// Share modes: Linux has no mandatory sharing, so the layer keeps it among its own openers with flock(2): an
// open with share mode 0 holds the file exclusively and every other open of it (from any process of the
// layer) fails with ERROR_SHARING_VIOLATION, and the other way round; the individual share bits are not told
// apart. An open with access 0 only reads attributes and never conflicts.
// Access 0, or FILE_FLAG_BACKUP_SEMANTICS on a folder, opens without read permission on the object.
// A descriptor in the security attributes gives a new file its permission bits (see CreateDirectoryW) from the
// moment it exists; the process's umask may narrow them, as it narrows every file the process creates. An
// existing file keeps its own.
// Opening never waits: a FIFO opens at once even without a writer. FILE_FLAG_OPEN_REPARSE_POINT never follows a
// link: where Windows opens the link itself, this open fails with ERROR_CANT_RESOLVE_FILENAME.
// After CREATE_ALWAYS and OPEN_ALWAYS the last error is ERROR_ALREADY_EXISTS when the file existed, else 0. A name
// that does not exist fails with ERROR_FILE_NOT_FOUND when the folder it would be in exists, else with
// ERROR_PATH_NOT_FOUND.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Synchronous for files (no completion packet is posted): with an OVERLAPPED the request uses its offset, and a read that starts at or past the
// end fails with ERROR_HANDLE_EOF; without one it uses and moves the file pointer, and reads 0 bytes at the end.
// A handle opened with FILE_APPEND_DATA but without write-data access writes at the end whatever the offset.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod);
BOOL SetEndOfFile(HANDLE file);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
DWORD GetFileType(HANDLE file);

// Byte-range locks between handles (open file descriptions), also across processes: OFD locks. A shared lock
// needs a handle with read access, an exclusive one a handle with write access. A refused lock fails with
// ERROR_LOCK_VIOLATION.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD lengthLow, DWORD lengthHigh,
                LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD lengthLow, DWORD lengthHigh, LPOVERLAPPED overlapped);

// The identity is the device (volume serial) and inode (file index). The creation time is the birth time where
// the file system keeps one, else the last change. Attributes: read-only when the owner has no write
// permission, hidden when the name starts with '.'; system and archive are not kept.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
DWORD GetFileAttributesW(LPCWSTR fileName);

BOOL DeleteFileW(LPCWSTR fileName);
// A descriptor in the attributes becomes the permission bits: the DACL's entries for the creator (the
// descriptor's owner or the caller's user) give the owner bits, for the caller's primary group the group bits,
// for Everyone, Authenticated Users and Users all three; denied rights are taken away. Other accounts have no
// place in the bits. A null DACL gives everyone every right; without a descriptor the process's default mode
// applies. A descriptor whose owner is another user account gives the folder to that account (its group: the
// descriptor's, else the account's primary group); a caller that may not do that fails with ERROR_INVALID_OWNER
// and no folder is left.
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES attributes);
BOOL RemoveDirectoryW(LPCWSTR pathName);
// Only MOVEFILE_REPLACE_EXISTING changes anything; without it an existing target fails with
// ERROR_ALREADY_EXISTS.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
// Copies the data, the permission bits and the access and modify times. With failIfExists an existing target
// fails with ERROR_FILE_EXISTS; otherwise it is overwritten. A failed copy leaves no partial new file behind.
// An existing target is opened without following a final symbolic link: a link there fails with
// ERROR_ACCESS_DENIED, as does a target or source that is not a regular file.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);
// CopyFileW with flags: COPY_FILE_FAIL_IF_EXISTS, and COPY_FILE_COPY_SYMLINK, with which a source that is a
// symbolic link is not followed; this platform copies no link as a link, so such a source fails with
// ERROR_ACCESS_DENIED. There is no progress routine or cancel flag: both must be null.
BOOL CopyFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, LPVOID progressRoutine, LPVOID data, LPBOOL cancel,
                 DWORD flags);
// An existing target fails with ERROR_ALREADY_EXISTS; the security attributes are not used (a link shares its
// file's permissions).
BOOL CreateHardLinkW(LPCWSTR fileName, LPCWSTR existingFileName, LPSECURITY_ATTRIBUTES securityAttributes);

// The pattern's last component may hold '*' and '?'. The entries "." and ".." are listed like any other.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE findFile);

// The full path of a drive path keeps the Windows form ("C:\a\b"); a path that starts with a separator and a
// relative path (taken from the Linux working folder) give the Linux form ("/a/b"); "." and ".." components are
// resolved as text and never climb above a root. UNC paths keep their form; "\\?\" paths are returned as given.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
// There are no short names on this platform: the long form is the path itself, when it exists.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
// $TMPDIR or /tmp, with a trailing '/'.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// Drive types from the file system behind the drive's folder; DRIVE_NO_ROOT_DIR for a letter the drive table
// does not hold or whose folder is missing.
UINT GetDriveTypeW(LPCWSTR rootPathName);
// Figures of the file system that holds the path (statvfs): the caller's free bytes count the blocks an
// unprivileged account may use.
BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeBytesAvailableToCaller,
                         ULARGE_INTEGER* totalNumberOfBytes, ULARGE_INTEGER* totalNumberOfFreeBytes);
// The same file system's allocation: a "sector" is its preferred block size and a "cluster" its fragment size
// (statvfs's f_bsize and f_frsize), the counts are of whole fragments.
BOOL GetDiskFreeSpaceW(LPCWSTR rootPathName, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD numberOfFreeClusters, LPDWORD totalNumberOfClusters);
// The mount point that holds the path, in drive form with a trailing '\'.
BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength);
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_READ_ONLY_VOLUME 0x00080000u
#define FILE_SUPPORTS_HARD_LINKS 0x00400000u
// The volume of a mount point or of any path on it. Its name is the mount's source (the device), its serial the
// one GetFileInformationByHandle gives its files, its file system the Linux type ("ext4"). Flags: case-sensitive
// and case-preserving names, Unicode names, hard links, and read-only when mounted so.
BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize);
DWORD GetLogicalDrives();
// Volumes are the mounted file systems that hold data (pseudo file systems without blocks are left out), one per
// device however often it is mounted. A volume's name is "\\?\Volume{...}\", made from its device number, and
// every path call takes it as the path of its first mount.
HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD bufferLength);
// ERROR_NO_MORE_FILES after the last one.
BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD bufferLength);
BOOL FindVolumeClose(HANDLE findVolume);
// The volume mounted exactly on the folder (a trailing separator allowed); ERROR_NOT_A_REPARSE_POINT for a folder
// that is no mount point.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength);
// Every folder the volume is mounted on, in drive form with a trailing '\', each ended by a null, the list by a
// further null. A short buffer fails with ERROR_MORE_DATA and the size needed in returnLength.
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR volumePathNames, DWORD bufferLength,
                                      PDWORD returnLength);

// With no module, the running program (/proc/self/exe); otherwise the shared object that holds the address
// the module handle stands for. A short buffer receives the truncated name with its terminator and the call
// returns the buffer length with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

// Splits a path into drive, folder (with its trailing separator), name and extension (with its dot); any
// output may be null. Each output receives at most MAX_PATH characters.
void _wsplitpath(const WCHAR* path, WCHAR* drive, WCHAR* dir, WCHAR* fname, WCHAR* ext);

// The process's standard streams. WriteConsoleW and ReadConsoleW work on the standard streams only;
// WriteConsoleW fails with ERROR_INVALID_HANDLE when the stream is not a terminal (callers then write bytes
// with WriteFile). ReadConsoleW reads one line from the stream, terminal or not, and hands it over ended by
// CR LF; at the end of the input it fails with ERROR_HANDLE_EOF.
HANDLE GetStdHandle(DWORD stdHandle);
BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD charsToWrite, LPDWORD charsWritten, LPVOID reserved);
BOOL ReadConsoleW(HANDLE console, LPVOID buffer, DWORD charsToRead, LPDWORD charsRead, LPVOID inputControl);

// Folder change notifications, on inotify. The handle is signalled once a change the filter names happens in
// the folder, and stays signalled until FindNextChangeNotification; changes made while it is signalled signal
// it again at once after that call, as none is lost. Subtrees are not watched (ERROR_NOT_SUPPORTED): the folder's
// own entries only. FILE_NOTIFY_CHANGE_SECURITY is a change of owner or permissions; FILE_NOTIFY_CHANGE_CREATION
// a new entry. The handle is closed with FindCloseChangeNotification (or CloseHandle).
#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004u
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010u
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020u
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040u
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100u

HANDLE FindFirstChangeNotificationW(LPCWSTR pathName, BOOL watchSubtree, DWORD notifyFilter);
BOOL FindNextChangeNotification(HANDLE changeHandle);
BOOL FindCloseChangeNotification(HANDLE changeHandle);

// Directory change reads, on inotify. The directory is a handle of CreateFileW (FILE_LIST_DIRECTORY, backup
// semantics); its reads complete on the completion port it is associated with, else through the OVERLAPPED's
// event. The first read starts the watch with its subtree flag and filter, and changes are kept from then on
// between reads, as many as the first read's buffer holds: more make the next read complete with 0 bytes (changes
// were lost), as does an overflow of the system's queue. A read completes with FILE_NOTIFY_INFORMATION records
// once changes are kept: FILE_ACTION_MODIFIED for a change of content, size, times, attributes or permissions;
// a rename within the watched tree as the pair RENAMED_OLD_NAME, RENAMED_NEW_NAME; a move out of it as REMOVED and
// into it as ADDED. Names are relative to the directory, subfolders joined by ''. A subtree is one inotify watch
// per folder: folders that appear later are watched from when they are seen, with the identity of the thread that
// issued the first read (symbolic links are not followed), so files made in a new folder before that can be
// missed. Closing the directory completes an outstanding read with ERROR_OPERATION_ABORTED; deleting it, with
// ERROR_ACCESS_DENIED. One read at a time; only overlapped reads without a completion routine
// (ERROR_NOT_SUPPORTED otherwise). Answers TRUE when the read was queued.
#define FILE_ACTION_ADDED 0x00000001u
#define FILE_ACTION_REMOVED 0x00000002u
#define FILE_ACTION_MODIFIED 0x00000003u
#define FILE_ACTION_RENAMED_OLD_NAME 0x00000004u
#define FILE_ACTION_RENAMED_NEW_NAME 0x00000005u

struct FILE_NOTIFY_INFORMATION
{
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength;
    WCHAR FileName[1];
};
using PFILE_NOTIFY_INFORMATION = FILE_NOTIFY_INFORMATION*;
using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD errorCode, DWORD bytesTransferred, LPOVERLAPPED overlapped);

BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree, DWORD notifyFilter,
                           LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine);

// The roots of the drives GetLogicalDrives names ("C:\"), each ended by a zero, the list by a further zero; the
// characters written without the last zero, or, when the buffer is too small, the size the list needs.
DWORD GetLogicalDriveStringsW(DWORD bufferLength, LPWSTR buffer);
