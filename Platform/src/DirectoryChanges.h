#pragma once
// The directory change reads of a directory handle (ReadDirectoryChangesW).

namespace Platform
{
// Called before the directory's descriptor is closed: its outstanding read completes with
// ERROR_OPERATION_ABORTED and its watch ends.
void ForgetDirectoryWatch(int fd);
}
