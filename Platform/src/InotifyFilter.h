#pragma once
// The inotify events behind a FILE_NOTIFY_CHANGE_* filter, shared by the folder change notifications and the
// directory change reads. The names of files and of folders are told apart afterwards, by IN_ISDIR.

#include "Win32/File.h"

#include <cstdint>
#include <sys/inotify.h>

namespace Platform
{
inline std::uint32_t InotifyEventsOf(DWORD filter)
{
    std::uint32_t events = 0;
    if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME))
        events |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (filter & FILE_NOTIFY_CHANGE_CREATION)
        events |= IN_CREATE | IN_MOVED_TO;
    if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE))
        events |= IN_MODIFY | IN_CLOSE_WRITE;
    if (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY))
        events |= IN_ATTRIB;
    if (filter & FILE_NOTIFY_CHANGE_LAST_ACCESS)
        events |= IN_ACCESS;
    return events;
}
}
