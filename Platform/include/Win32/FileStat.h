#pragma once
// The POSIX side of an open file, as file-transfer attributes carry it: the type, the permission bits, the owner
// and group both as numeric ids and as SIDs, and times to the nanosecond with the birth time where the file
// system keeps one. BY_HANDLE_FILE_INFORMATION keeps 100-ns times and no owner, so these calls stand beside it.

#include "Win32/Security.h"
#include "Win32/Types.h"

// The file types of the transfer protocol's attribute records.
#define FILE_STAT_TYPE_REGULAR 1u
#define FILE_STAT_TYPE_DIRECTORY 2u
#define FILE_STAT_TYPE_SYMLINK 3u
#define FILE_STAT_TYPE_SPECIAL 4u
#define FILE_STAT_TYPE_UNKNOWN 5u
#define FILE_STAT_TYPE_SOCKET 6u
#define FILE_STAT_TYPE_CHAR_DEVICE 7u
#define FILE_STAT_TYPE_BLOCK_DEVICE 8u
#define FILE_STAT_TYPE_FIFO 9u

// The POSIX file-type bits that travel in the permission field (S_IFMT and its values).
#define FILE_STAT_MODE_TYPE_MASK 0170000u
#define FILE_STAT_MODE_DIRECTORY 0040000u
#define FILE_STAT_MODE_REGULAR 0100000u

struct FILE_STAT_TIME
{
    LONGLONG Seconds;  // since 1970-01-01 UTC
    DWORD Nanoseconds;
};

struct FILE_STAT_INFORMATION
{
    DWORD Type;            // FILE_STAT_TYPE_*
    DWORD Mode;            // permission bits with the file-type bits
    DWORD Uid;
    DWORD Gid;
    BYTE OwnerSid[SECURITY_MAX_SID_SIZE];
    BYTE GroupSid[SECURITY_MAX_SID_SIZE];
    ULONGLONG Size;        // 0 for a folder
    ULONGLONG AllocationSize;
    DWORD LinkCount;
    DWORD FileAttributes;  // as GetFileInformationByHandle gives them
    FILE_STAT_TIME AccessTime;
    FILE_STAT_TIME ModifyTime;
    FILE_STAT_TIME ChangeTime;
    FILE_STAT_TIME BirthTime;
    BOOL HasBirthTime;
};

// A FILETIME (100-ns units since 1601) as seconds and nanoseconds since 1970.
FILE_STAT_TIME FileTimeToStatTime(const FILETIME& time);

BOOL GetFileStatByHandle(HANDLE file, FILE_STAT_INFORMATION* information);
// Either time may be null to keep it. The handle needs no write access: the caller's identity must own the file
// or be able to write it, as Linux rules.
BOOL SetFileTimesByHandle(HANDLE file, const FILE_STAT_TIME* accessTime, const FILE_STAT_TIME* modifyTime);
// The permission bits (07777); the file-type bits are ignored.
BOOL SetFileModeByHandle(HANDLE file, DWORD mode);
// The process's umask, which narrows the permission bits of every file the process makes. Read from the system
// once: the process keeps its umask for its life, apart from the layer's own short scopes, which this never sees.
DWORD GetProcessCreationMask();
// Owner and group by numeric id; 0xFFFFFFFF keeps one.
BOOL SetFileOwnerIdsByHandle(HANDLE file, DWORD uid, DWORD gid);
// Owner and group by SID; null keeps one. A SID that names no account of the machine (or a group as owner, a
// user as group) fails with ERROR_INVALID_OWNER or ERROR_INVALID_PRIMARY_GROUP.
BOOL SetFileOwnerByHandle(HANDLE file, PSID owner, PSID group);
// Files have no settable birth time on Linux: a creation time is accepted and left as it is.
BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime);
