#pragma once
// A queue of packets between WireCore's I/O thread and a worker, used under the owner's lock. It keeps the
// reference of each packet added and hands one over with each packet taken; what is left is released with it.

#include "Core/VCriticalSection.h"

#include <deque>

namespace SSH2
{
class SSHPacket;

class PacketQueue
{
public:
    PacketQueue() = default;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;
    ~PacketQueue();

    void Initialize(ISynchObject* lock);
    void Add(SSHPacket* packet);
    bool IsEmpty();
    // Null when empty.
    SSHPacket* GetNext();

private:
    ISynchObject* m_lock = nullptr;
    std::deque<SSHPacket*> m_packets;
};
}
