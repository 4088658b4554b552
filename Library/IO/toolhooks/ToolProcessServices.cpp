// The threads, sockets, resolver and timer queue of a program without an I/O pool of its own: threads are plain
// library threads, and there is no completion-port socket, resolver or timer queue. In a file of its own, so that a
// program that routes its reports and opens its store itself takes only these from the library.
#include "Core/VThread.h"
#include "IO/ProcessHooks.h"

IThread* CreateThreadObject()
{
    return new VThread;
}

ISocket* CreateCompletionPortSocket()
{
    return nullptr;
}

IHostnameResolver* GetHostnameResolver()
{
    return nullptr;
}

ITimerQueue* GetProcessTimerQueue()
{
    return nullptr;
}
