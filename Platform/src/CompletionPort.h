#pragma once
// The kernel object behind a completion-port handle, and the hook by which other handle types (sockets, pipes)
// are associated with a port.

#include "KernelObject.h"
#include "Win32/IoCompletion.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace Platform
{
class CompletionPort : public KernelObject
{
public:
    struct Packet
    {
        ULONG_PTR key;
        OVERLAPPED* overlapped;
        DWORD bytes;
        DWORD error;
    };

    void Post(const Packet& packet);
    // False when no packet arrived within the time-out.
    bool Dequeue(Packet& packet, DWORD milliseconds);

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Packet> m_packets;
    unsigned m_waiters = 0;
};

// Where an overlapped operation ends: the port and key of its handle, or, without a port, the OVERLAPPED's event.
struct CompletionTarget
{
    CompletionPort* port = nullptr; // counted
    ULONG_PTR key = 0;
};

// Records the outcome in the OVERLAPPED and queues it on the target's port (or signals its event).
void CompleteOverlapped(CompletionPort* port, ULONG_PTR key, OVERLAPPED* overlapped, DWORD error, DWORD bytes,
                        DWORD flags = 0);

// Handle types that can be associated with a port register an associator; CreateIoCompletionPort asks each in
// turn. An associator answers false when the handle is not one of its own.
using PortAssociator = bool (*)(HANDLE handle, CompletionPort* port, ULONG_PTR key);
void RegisterPortAssociator(PortAssociator associator);
}
