#pragma once

#include "IO/ProcessHooks.h"
#include "IO/VThreadPool.h"

// The test program's I/O pool, on whose port its sockets are made; started on first use.
VThreadPool& TestIoPool();
// Installs what GetHostnameResolver and GetProcessTimerQueue answer (no reference is taken).
void SetTestHostnameResolver(IHostnameResolver* resolver);
void SetTestTimerQueue(ITimerQueue* queue);
