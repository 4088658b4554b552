#pragma once
// How a handle associated with a completion port reports operations that complete at once.

#include "Win32/Types.h"

#define FILE_SKIP_COMPLETION_PORT_ON_SUCCESS 0x1
#define FILE_SKIP_SET_EVENT_ON_HANDLE 0x2

// With FILE_SKIP_COMPLETION_PORT_ON_SUCCESS an operation that returns TRUE queues no packet: the caller handles
// its result at once. Supported for pipes and the other stream handles of the layer (anonymous pipe ends,
// standard streams); other handles fail with ERROR_INVALID_PARAMETER. FILE_SKIP_SET_EVENT_ON_HANDLE is accepted
// and changes nothing: the layer never signals a file handle itself.
BOOL SetFileCompletionNotificationModes(HANDLE fileHandle, UCHAR flags);
