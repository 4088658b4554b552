#pragma once
// The volumes of the machine: the description of one volume (by its volume name or by any path on it) and an
// enumeration of them all.

#include "Core/VUnicodeString.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Types.h"

class VVolumeIterator
{
public:
    class VolumeInformation
    {
    public:
        VolumeInformation() { Reset(); }

        void Reset();
        // Describes the volume of a volume name; a drive that is not ready still loads, without its figures.
        bool Load(const WCHAR* volumeName);
        // Describes the volume that holds a path (file or folder).
        bool LoadForPath(const WCHAR* path);

        VUnicodeString volumeName;
        VUnicodeString label;
        VUnicodeString mountPath;       // the first folder it is mounted on; empty when none
        VUnicodeString fileSystemName;
        DWORD serialNumber;
        DWORD maximumComponentLength;
        DWORD fileSystemFlags;
        DWORD driveType;                // 1 unknown .. 7 no root, as the transfer protocol sends it
        bool informationAvailable;
        VReportMessageParams lastError;
    };

    VVolumeIterator();
    ~VVolumeIterator();
    VVolumeIterator(const VVolumeIterator&) = delete;
    VVolumeIterator& operator=(const VVolumeIterator&) = delete;

    // The next volume into the record; false at the end (last error id 0) or on failure.
    bool Next(VolumeInformation& record);
    const VReportMessageParams& GetLastError() const { return m_lastError; }

private:
    HANDLE m_find;
    VReportMessageParams m_lastError;
};
