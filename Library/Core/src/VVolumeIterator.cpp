/*
 * Walks the volumes of the system and describes each in a VolumeInformation record. Next opens the
 * search on its first call and keeps the handle in m_find until the destructor closes it; each
 * volume name goes to Load, which resets the record and fills it. LoadForPath reaches Load from a
 * path instead of a search.
 */
#include "Core/VVolumeIterator.h"

#include "Win32/Errors.h"
#include "Win32/File.h"

#include <vector>

namespace
{
// The drive types the transfer protocol sends.
DWORD MapDriveType(UINT type)
{
    // The types from DRIVE_REMOVABLE to DRIVE_RAMDISK keep their Win32 values, so Load can still
    // compare the mapped type with DRIVE_CDROM.
    switch (type)
    {
    case DRIVE_UNKNOWN:
        return 1;
    case DRIVE_NO_ROOT_DIR:
        return 7;
    case DRIVE_REMOVABLE:
    case DRIVE_FIXED:
    case DRIVE_REMOTE:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
        return type;
    default:
        return 7;
    }
}
}

void VVolumeIterator::VolumeInformation::Reset()
{
    volumeName.Empty();
    label.Empty();
    mountPath.Empty();
    fileSystemName.Empty();
    serialNumber = 0;
    maximumComponentLength = 0;
    fileSystemFlags = 0;
    driveType = 1;
    informationAvailable = false;
    lastError = VReportMessageParams();
}

bool VVolumeIterator::VolumeInformation::Load(const WCHAR* name)
{
    Reset();
    volumeName = name;
    DWORD needed = 0;
    // This call passes no buffer and only asks for the size, so ERROR_MORE_DATA is an expected
    // outcome.
    if (!GetVolumePathNamesForVolumeNameW(name, nullptr, 0, &needed) && ::GetLastError() != ERROR_MORE_DATA)
    {
        lastError = VReportMessageParams(::GetLastError());
        return false;
    }
    std::vector<WCHAR> paths(needed + 1);
    if (!GetVolumePathNamesForVolumeNameW(name, paths.data(), needed, &needed))
    {
        lastError = VReportMessageParams(::GetLastError());
        return false;
    }
    // The buffer holds a list of zero-terminated paths, and this takes the first. A volume without
    // a mount path gives empty text.
    mountPath = paths.data();
    driveType = MapDriveType(GetDriveTypeW(name));
    WCHAR labelBuffer[MAX_PATH + 1] = {};
    WCHAR fileSystemBuffer[MAX_PATH + 1] = {};
    if (GetVolumeInformationW(name, labelBuffer, MAX_PATH + 1, &serialNumber, &maximumComponentLength,
                              &fileSystemFlags, fileSystemBuffer, MAX_PATH + 1))
    {
        label = labelBuffer;
        fileSystemName = fileSystemBuffer;
        informationAvailable = true;
        return true;
    }
    const DWORD error = ::GetLastError();
    // A drive without a medium still describes itself, without figures.
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_READY ||
        (error == ERROR_INVALID_PARAMETER && driveType == DRIVE_CDROM))
    {
        // The result is true while informationAvailable stays false, which tells the caller that
        // there are no figures. They are cleared in case the failed call wrote to them.
        serialNumber = 0;
        maximumComponentLength = 0;
        fileSystemFlags = 0;
        return true;
    }
    lastError = VReportMessageParams(error);
    return false;
}

bool VVolumeIterator::VolumeInformation::LoadForPath(const WCHAR* path)
{
    WCHAR mountPoint[4096];
    if (!GetVolumePathNameW(path, mountPoint, 4096))
    {
        Reset();
        lastError = VReportMessageParams(::GetLastError());
        return false;
    }
    WCHAR name[MAX_PATH + 1];
    if (!GetVolumeNameForVolumeMountPointW(mountPoint, name, MAX_PATH + 1))
    {
        Reset();
        lastError = VReportMessageParams(::GetLastError());
        return false;
    }
    return Load(name);
}

VVolumeIterator::VVolumeIterator() : m_find(INVALID_HANDLE_VALUE)
{
}

VVolumeIterator::~VVolumeIterator()
{
    if (m_find != INVALID_HANDLE_VALUE)
        FindVolumeClose(m_find);
}

// Returns true for each volume found, even when Load fails for it; that error stays in
// record.lastError. After the last volume it returns false with ERROR_SUCCESS in m_lastError,
// which tells the end from a failure.
bool VVolumeIterator::Next(VolumeInformation& record)
{
    WCHAR name[2048];
    if (m_find == INVALID_HANDLE_VALUE)
    {
        m_find = FindFirstVolumeW(name, 2048);
        if (m_find == INVALID_HANDLE_VALUE)
        {
            m_lastError = VReportMessageParams(::GetLastError());
            return false;
        }
    }
    else if (!FindNextVolumeW(m_find, name, 2048))
    {
        const DWORD error = ::GetLastError();
        m_lastError = VReportMessageParams(error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error);
        return false;
    }
    record.Load(name);
    return true;
}
