#include "CompletionPort.h"
#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <algorithm>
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
// The port whose packet this thread's handler is running; the thread comes back to that port when it returns.
thread_local CompletionPort* t_handlerPort = nullptr;
// How many of the packets that handler posted there it has left for this thread so far.
thread_local unsigned t_handlerClaims = 0;
// A handler keeps at most this many: the answers of the operations it issued that completed at once, such as
// the write of its output and its next read, or a write to a program's pipe for each of the several messages one
// read brought. Those answers are short and touch what the handler just held, so another thread woken for each
// would mostly wait for the same locks. Beyond them, its packets go to other threads to run in parallel.
constexpr unsigned kMaxHandlerClaims = 16;
std::vector<PortAssociator>& Associators()
{
    static auto* associators = new std::vector<PortAssociator>;
    return *associators;
}
}

void CompletionPort::Post(const Packet& packet)
{
    bool watcher;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_packets.push_back(packet);
        // The thread running a task here, or a handler, takes its packet without being woken; only packets
        // beyond that wake a sleeper.
        size_t claimed = 0;
        bool watched = true;
        if (t_servingPort == this)
        {
            ++claimed;
            t_servingPort = nullptr;
        }
        else if (t_handlerPort == this && t_handlerClaims < kMaxHandlerClaims)
        {
            // A handler's first packets (typically the answers of operations it issued that completed at once) are
            // left for its own thread, which takes them when the handler returns: no wake-up and no hop to another
            // thread per completion. A handler may also block or run long, so this holds only while a watching
            // sleeper will pick up a packet left waiting; without one, a sleeper is woken as before.
            claimed += ++t_handlerClaims;
            ++m_handlerClaims;
            watched = m_watching;
        }
        const bool wake = m_waiters > 0 && (m_packets.size() > claimed || !watched);
        // The watcher sleeps apart, so that ordinary wake-ups never take it off its watch; it is woken only
        // when it is the one sleeper.
        watcher = wake && m_watching && m_waiters == 1;
        // With every other sleeper already woken, the watcher is told too, as the one left to take the packet.
        if (wake && !watcher && !WakeLatestSleeper())
            watcher = m_watching;
    }
    if (watcher)
        m_watch.notify_one();
}

bool CompletionPort::WakeLatestSleeper()
{
    for (auto sleeper = m_sleepers.rbegin(); sleeper != m_sleepers.rend(); ++sleeper)
    {
        if (!(*sleeper)->woken)
        {
            (*sleeper)->woken = true;
            (*sleeper)->ready.notify_one();
            return true;
        }
    }
    return false;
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
    t_handlerPort = nullptr;
    t_handlerClaims = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;)
    {
        if (m_packets.empty())
        {
            ++m_waiters;
            WaitForPacket(lock, milliseconds, deadline);
            --m_waiters;
            if (m_packets.empty())
                return false;
        }
        packet = m_packets.front();
        m_packets.pop_front();
        if (packet.task == nullptr)
        {
            t_handlerPort = this;
            return true;
        }
        lock.unlock();
        t_servingPort = this;
        packet.task(packet.argument);
        t_servingPort = nullptr;
        lock.lock();
    }
}

void CompletionPort::WaitForPacket(std::unique_lock<std::mutex>& lock, DWORD milliseconds,
                                   std::chrono::steady_clock::time_point deadline)
{
    const auto ready = [this] { return !m_packets.empty(); };
    for (;;)
    {
        // While handlers leave packets to their own threads, one sleeper looks at the queue every period, so
        // that a packet whose handler blocked or ran long is taken all the same.
        const bool watch = !m_watching && m_handlerClaims != m_claimsSeen && milliseconds != 0;
        if (!watch)
        {
            Sleeper sleeper;
            m_sleepers.push_back(&sleeper);
            const auto woken = [&] { return sleeper.woken; };
            if (milliseconds == INFINITE)
                sleeper.ready.wait(lock, woken);
            else
                sleeper.ready.wait_until(lock, deadline, woken);
            m_sleepers.erase(std::find(m_sleepers.begin(), m_sleepers.end(), &sleeper));
            // Woken for a packet another thread took first: back to sleep while time is left.
            if (ready() || (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline))
                return;
            continue;
        }
        m_watching = true;
        m_claimsSeen = m_handlerClaims;
        auto until = std::chrono::steady_clock::now() + kWatchPeriod;
        if (milliseconds != INFINITE)
            until = std::min(until, deadline);
        m_watch.wait_until(lock, until);
        m_watching = false;
        if (ready() || (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline))
            return;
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

void DeliverCompletions(std::vector<DeferredCompletion>& completions)
{
    for (const DeferredCompletion& c : completions)
    {
        CompleteOverlapped(c.port, c.key, c.overlapped, c.error, c.bytes);
        if (c.port != nullptr)
            c.port->Release();
    }
    completions.clear();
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
