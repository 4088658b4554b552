/*
 * Flushes the registered write-behind queues when the process ends through exit or quick_exit,
 * using one list under one lock that queues join and leave themselves.
 */
#include "IO/VWriteBehind.h"

#include <algorithm>
#include <cstdlib>

namespace
{
std::mutex g_queuesLock;
std::vector<VWriteBehindAtExit*>* g_queues = nullptr;

void FlushAll()
{
    // Held through the flushing, so a queue cannot leave the list while it is flushed; Flush must
    // not register or unregister a queue.
    std::lock_guard<std::mutex> lock(g_queuesLock);
    if (g_queues != nullptr)
        for (VWriteBehindAtExit* queue : *g_queues)
            queue->Flush();
}
}

void VWriteBehindAtExit::RegisterAtExit()
{
    std::lock_guard<std::mutex> lock(g_queuesLock);
    if (g_queues == nullptr)
    {
        // Never freed: a queue may still unregister while the process ends.
        g_queues = new std::vector<VWriteBehindAtExit*>;
        std::atexit(&FlushAll);
        std::at_quick_exit(&FlushAll);
    }
    g_queues->push_back(this);
}

void VWriteBehindAtExit::UnregisterAtExit()
{
    std::lock_guard<std::mutex> lock(g_queuesLock);
    g_queues->erase(std::remove(g_queues->begin(), g_queues->end(), this), g_queues->end());
}
