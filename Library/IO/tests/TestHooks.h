#pragma once

#include "IO/ProcessHooks.h"
#include "IO/VThreadPool.h"

// Installs what GetHostnameResolver and GetProcessTimerQueue answer (no reference is taken).
void SetTestHostnameResolver(IHostnameResolver* resolver);
void SetTestTimerQueue(ITimerQueue* queue);
