#pragma once
// The space of the volume that holds a path, in the shape of the transfer protocol's statvfs reply: every block
// count is in units of the fragment size.

#include "Win32/Types.h"

struct DiskSpaceInfo
{
    ULONGLONG blockSize;
    ULONGLONG fragmentSize;
    ULONGLONG totalBlocks;
    ULONGLONG freeBlocks;
    ULONGLONG availableBlocks;   // what the calling user may use
    ULONGLONG totalFileNodes;
    ULONGLONG freeFileNodes;
    ULONGLONG availableFileNodes;
    ULONGLONG fileSystemId;
    ULONGLONG flags;             // bit 0: read-only volume
    ULONGLONG maximumNameLength;
    ULONGLONG userTotalBlocks;   // the volume's size as the calling user sees it
};
