/*
 * Remembers for each thread the CWinThread constructed last on it, which AfxGetThread returns.
 */
#include "Mfc/CWinThread.h"

namespace
{
thread_local CWinThread* g_current = nullptr;
}

CWinThread::CWinThread()
{
    g_current = this;
}

CWinThread::~CWinThread()
{
    // An object destroyed late must not clear the entry of a newer one.
    if (g_current == this)
        g_current = nullptr;
}

CWinThread* AfxGetThread()
{
    return g_current;
}
