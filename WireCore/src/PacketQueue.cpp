#include "SSH2/PacketQueue.h"

#include "SSH2/SSHPacket.h"

namespace SSH2
{
namespace
{
// The owner's lock when the queue was given one.
class QueueGuard
{
public:
    explicit QueueGuard(ISynchObject* lock) : m_lock(lock)
    {
        if (m_lock != nullptr)
            m_lock->Lock();
    }
    ~QueueGuard()
    {
        if (m_lock != nullptr)
            m_lock->Unlock();
    }
    QueueGuard(const QueueGuard&) = delete;
    QueueGuard& operator=(const QueueGuard&) = delete;

private:
    ISynchObject* m_lock;
};
}

PacketQueue::~PacketQueue()
{
    for (SSHPacket* packet : m_packets)
        packet->Release();
    if (m_lock != nullptr)
        m_lock->Release();
}

void PacketQueue::Initialize(ISynchObject* lock)
{
    if (lock != nullptr)
        lock->AddRef();
    if (m_lock != nullptr)
        m_lock->Release();
    m_lock = lock;
}

void PacketQueue::Add(SSHPacket* packet)
{
    QueueGuard guard(m_lock);
    m_packets.push_back(packet);
}

bool PacketQueue::IsEmpty()
{
    QueueGuard guard(m_lock);
    return m_packets.empty();
}

SSHPacket* PacketQueue::GetNext()
{
    QueueGuard guard(m_lock);
    if (m_packets.empty())
        return nullptr;
    SSHPacket* packet = m_packets.front();
    m_packets.pop_front();
    return packet;
}
}
