#include "CompletionPort.h"
#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <chrono>
#include <vector>

namespace Platform
{
namespace
{
std::mutex g_associatorsLock;
// The port whose task this thread is running. The first packet the task posts there is taken by this same
// thread right after the task, so no other waiter needs waking for it; further ones wake waiters as usual.
thread_local CompletionPort* t_servingPort = nullptr;
std::vector<PortAssociator>& Associators()
{
    static auto* associators = new std::vector<PortAssociator>;
    return *associators;
}
}

void CompletionPort::Post(const Packet& packet)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_packets.push_back(packet);
        m_count.fetch_add(1);
        // Threads spinning for work, and the thread running a task here, each take a packet without being
        // woken; only packets beyond those wake a sleeper.
        size_t claimed = static_cast<size_t>(m_spinners.load());
        if (t_servingPort == this)
        {
            ++claimed;
            t_servingPort = nullptr;
        }
        wake = m_waiters > 0 && m_packets.size() > claimed;
    }
    if (wake)
        m_ready.notify_one();
}

void CompletionPort::PostTask(Task task, void* argument)
{
    Packet packet {};
    packet.task = task;
    packet.argument = argument;
    Post(packet);
}

bool CompletionPort::Dequeue(Packet& packet, DWORD milliseconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // A worker back from its handler looks for the next packet a little while before it sleeps: on a busy port
    // the next completion usually comes within microseconds, and taking it this way spares a wake-up. One such
    // thread catches the stream of completions as well as many would; the others sleep at once and leave the
    // processors to the threads that copy the bytes.
    if (milliseconds != 0 && m_count.load() == 0 && m_spinners.load() < kMaxSpinners)
    {
        m_spinners.fetch_add(1);
        for (int i = 0; i < kSpinRounds && m_count.load() == 0; ++i)
            __builtin_ia32_pause();
        m_spinners.fetch_sub(1);
    }
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;)
    {
        if (m_packets.empty())
        {
            ++m_waiters;
            if (milliseconds == INFINITE)
                m_ready.wait(lock, [this] { return !m_packets.empty(); });
            else
                m_ready.wait_until(lock, deadline, [this] { return !m_packets.empty(); });
            --m_waiters;
            if (m_packets.empty())
                return false;
        }
        packet = m_packets.front();
        m_packets.pop_front();
        m_count.fetch_sub(1);
        if (packet.task == nullptr)
            return true;
        lock.unlock();
        t_servingPort = this;
        packet.task(packet.argument);
        t_servingPort = nullptr;
        lock.lock();
    }
}

void CompleteOverlapped(CompletionPort* port, ULONG_PTR key, OVERLAPPED* overlapped, DWORD error, DWORD bytes,
                        DWORD flags)
{
    overlapped->InternalHigh = bytes;
    overlapped->Offset = flags;
    HANDLE event = overlapped->hEvent;
    // Once Internal leaves the pending state the issuer may reuse the record: it is written last.
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
    if (port != nullptr)
        port->Post(CompletionPort::Packet {key, overlapped, bytes, error});
    else if (event != nullptr)
        SetEvent(event);
}

void RegisterPortAssociator(PortAssociator associator)
{
    std::lock_guard<std::mutex> lock(g_associatorsLock);
    Associators().push_back(associator);
}
}

using namespace Platform;

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR completionKey, DWORD)
{
    if (fileHandle == INVALID_HANDLE_VALUE)
    {
        if (existingPort != nullptr)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return KernelObject::MakeHandle(new CompletionPort);
    }
    ObjectRef<CompletionPort> port(KernelObject::FromHandleAs<CompletionPort>(existingPort));
    if (!port)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<PortAssociator> associators;
    {
        std::lock_guard<std::mutex> lock(g_associatorsLock);
        associators = Associators();
    }
    for (PortAssociator associate : associators)
        if (associate(fileHandle, port.get(), completionKey))
            return existingPort;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

BOOL GetQueuedCompletionStatus(HANDLE portHandle, LPDWORD bytesTransferred, PULONG_PTR completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds)
{
    if (overlapped != nullptr)
        *overlapped = nullptr;
    ObjectRef<CompletionPort> port(KernelObject::FromHandleAs<CompletionPort>(portHandle));
    if (!port || bytesTransferred == nullptr || completionKey == nullptr || overlapped == nullptr)
    {
        SetLastError(port ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    CompletionPort::Packet packet;
    if (!port->Dequeue(packet, milliseconds))
    {
        SetLastError(WAIT_TIMEOUT);
        return FALSE;
    }
    *bytesTransferred = packet.bytes;
    *completionKey = packet.key;
    *overlapped = packet.overlapped;
    if (packet.error != ERROR_SUCCESS)
    {
        SetLastError(packet.error);
        return FALSE;
    }
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE portHandle, DWORD bytesTransferred, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped)
{
    ObjectRef<CompletionPort> port(KernelObject::FromHandleAs<CompletionPort>(portHandle));
    if (!port)
        return FALSE;
    // A posted packet carries no error, as on Windows: the status of a posted OVERLAPPED is left to the poster.
    port->Post(CompletionPort::Packet {completionKey, overlapped, bytesTransferred, ERROR_SUCCESS});
    return TRUE;
}
