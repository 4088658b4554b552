#include "CompletionPort.h"
#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace Platform
{
namespace
{
std::mutex g_associatorsLock;
// The port whose task this thread is running. The first packet the task posts there is taken by this same
// thread right after the task, so no other waiter needs waking for it; further ones wake waiters as usual.
thread_local CompletionPort* t_servingPort = nullptr;
// Whether that packet is posted and counted in the port's m_servingClaims.
thread_local bool t_servingClaimed = false;
// The port whose packet this thread's handler is running, by its number (m_serial, 0 for none); the thread comes
// back to that port when it returns.
thread_local std::uint64_t t_handlerPort = 0;
// How many of the packets that handler posted there it has left for this thread so far.
thread_local unsigned t_handlerClaims = 0;
// A handler keeps at most this many: the answers of the operations it issued that completed at once, such as
// the write of its output and its next read, or a write to a program's pipe for each of the several messages one
// read brought. Those answers are short and touch what the handler just held, so another thread woken for each
// would mostly wait for the same locks. Beyond them, its packets go to other threads to run in parallel.
constexpr unsigned kMaxHandlerClaims = 16;
// The data words of the port's own descriptors on its epoll instance.
constexpr std::uint64_t kWakeWord = 0;
constexpr std::uint64_t kTimerWord = ~std::uint64_t {0};
// Whether a wait of `milliseconds` that ends at `deadline` is over.
bool Expired(DWORD milliseconds, std::chrono::steady_clock::time_point deadline)
{
    return milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline;
}
// The time-out for poll or epoll_wait of a wait of `milliseconds` that ends at `deadline`: -1 for none.
int PollTimeout(DWORD milliseconds, std::chrono::steady_clock::time_point deadline)
{
    if (milliseconds == INFINITE)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}
std::vector<PortAssociator>& Associators()
{
    static auto* associators = new std::vector<PortAssociator>;
    return *associators;
}
}

MonotonicCondition::MonotonicCondition()
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

MonotonicCondition::~MonotonicCondition()
{
    pthread_cond_destroy(&m_condition);
}

void MonotonicCondition::wait(std::unique_lock<std::mutex>& lock)
{
    pthread_cond_wait(&m_condition, lock.mutex()->native_handle());
}

void MonotonicCondition::wait_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until)
{
    const auto since = until.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at {};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    pthread_cond_timedwait(&m_condition, lock.mutex()->native_handle(), &at);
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
            t_servingClaimed = true;
            ++m_servingClaims;
        }
        else if (t_handlerPort == m_serial && t_handlerClaims < kMaxHandlerClaims)
        {
            // A handler's first packets (typically the answers of operations it issued that completed at once) are
            // left for its own thread, which takes them when the handler returns: no wake-up and no hop to another
            // thread per completion. A handler may also block or run long, so this holds only while something
            // will pick up a packet left waiting (Claim); without it, a sleeper is woken as before.
            claimed += ++t_handlerClaims;
            Claim(m_packets.back());
            watched = m_timerArmed || m_watching;
        }
        const bool wake = m_waiters > 0 && (m_packets.size() > claimed || !watched);
        // The watcher sleeps apart, so that ordinary wake-ups never take it off its watch; it is woken only
        // when it is the one sleeper.
        watcher = wake && m_watching && m_waiters == 1;
        // With every other sleeper already woken, the watcher is told too, as the one left to take the packet.
        if (wake && !watcher && !WakeOne())
            watcher = m_watching;
        if (watcher)
            WakeWatcher();
    }
}

void CompletionPort::EndServing()
{
    if (t_servingClaimed)
    {
        t_servingClaimed = false;
        --m_servingClaims;
    }
}

void CompletionPort::Claim(Packet& packet)
{
    packet.claim = ++m_handlerClaims;
    ++m_claimsWaiting;
    if (m_epoll >= 0 && !m_timerArmed)
        ArmTimer();
}

void CompletionPort::Unclaim(const Packet& packet)
{
    if (packet.claim != 0)
        --m_claimsWaiting;
}

void CompletionPort::ArmTimer()
{
    itimerspec period {};
    period.it_value.tv_nsec = std::chrono::nanoseconds(kWatchPeriod).count();
    m_timerArmed = timerfd_settime(m_timer, 0, &period, nullptr) == 0;
    m_claimsAtArming = m_handlerClaims;
}

bool CompletionPort::TimerExpired()
{
    m_timerArmed = false;
    if (m_claimsWaiting == 0)
        return false;
    // A claimed packet that was already claimed when the timer was set has waited a whole period, its handler
    // blocked or busy: this thread takes the packet at the head of the queue. Younger ones are looked at again a
    // period from now, as are those behind the one taken.
    bool stale = false;
    for (const Packet& packet : m_packets)
        if (packet.claim != 0 && packet.claim <= m_claimsAtArming)
        {
            stale = true;
            break;
        }
    if (m_claimsWaiting > (stale ? 1u : 0u))
        ArmTimer();
    return stale;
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

bool CompletionPort::WakeOne()
{
    if (WakeLatestSleeper())
        return true;
    if (m_pollers == 0)
        return false;
    // One signal wakes one poller; the poller that takes it passes on what is left (PollForPacket).
    if (!m_pollerWoken)
    {
        m_pollerWoken = true;
        const std::uint64_t one = 1;
        if (write(m_wake, &one, sizeof one) < 0 && errno != EAGAIN)
            m_pollerWoken = false;
    }
    return m_pollerWoken;
}

void CompletionPort::WakeWatcher()
{
    if (!m_watchResting)
    {
        m_watch.notify_one();
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_watchWake, &one, sizeof one);
}

void CompletionPort::SetWatchTimer(bool set)
{
    itimerspec period {};
    if (set)
        period.it_value.tv_nsec = std::chrono::nanoseconds(kHandOverPeriod).count();
    m_watchTimerSet = timerfd_settime(m_watchTimer, 0, &period, nullptr) == 0 && set;
}

void CompletionPort::RestOnWatchTimer(std::unique_lock<std::mutex>& lock, DWORD milliseconds,
                                      std::chrono::steady_clock::time_point deadline)
{
    const int timeout = PollTimeout(milliseconds, deadline);
    pollfd waits[2] = {{m_watchTimer, POLLIN, 0}, {m_watchWake, POLLIN, 0}};
    m_watchResting = true;
    lock.unlock();
    [[maybe_unused]] const int ready = poll(waits, 2, timeout);
    lock.lock();
    m_watchResting = false;
    // One read takes the event's count, or the timer's expirations, and resets it.
    std::uint64_t value;
    for (const pollfd& wait : waits)
        if (wait.revents & POLLIN)
            [[maybe_unused]] const ssize_t taken = read(wait.fd, &value, sizeof value);
}

CompletionPort::~CompletionPort()
{
    for (const int descriptor : {m_epoll, m_wake, m_timer, m_watchTimer, m_watchWake})
        if (descriptor >= 0)
            close(descriptor);
}

int CompletionPort::ReadinessDescriptor(ReadyHandler handler)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_epoll < 0)
    {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        const int watchTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        const int watchWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event event {};
        event.events = EPOLLIN | EPOLLET;
        event.data.u64 = kWakeWord;
        epoll_event timerEvent {};
        timerEvent.events = EPOLLIN | EPOLLET;
        timerEvent.data.u64 = kTimerWord;
        if (epoll < 0 || wake < 0 || timer < 0 || watchTimer < 0 || watchWake < 0 ||
            epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) < 0 ||
            epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &timerEvent) < 0)
        {
            for (const int descriptor : {epoll, wake, timer, watchTimer, watchWake})
                if (descriptor >= 0)
                    close(descriptor);
            return -1;
        }
        m_epoll = epoll;
        m_wake = wake;
        m_timer = timer;
        m_watchTimer = watchTimer;
        m_watchWake = watchWake;
        // Threads already asleep on the port wait on the descriptors from now on; a watcher's claims are the
        // timer's.
        while (WakeLatestSleeper())
        {
        }
        WakeWatcher();
        if (m_claimsWaiting != 0)
            ArmTimer();
    }
    const unsigned count = m_readyHandlerCount.load();
    if (std::find(m_readyHandlers, m_readyHandlers + count, handler) == m_readyHandlers + count)
    {
        if (count == kMaxReadyHandlers)
            return -1;
        m_readyHandlers[count] = handler;
        m_readyHandlerCount.store(count + 1, std::memory_order_release);
    }
    return m_epoll;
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
    t_handlerPort = 0;
    t_handlerClaims = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;)
    {
        if (m_packets.empty())
        {
            // A look without a wait: no sleep, not even one that ends at once, so that a caller draining the port
            // never waits on a clock.
            if (milliseconds == 0)
                return false;
            ++m_waiters;
            WaitForPacket(lock, milliseconds, deadline);
            --m_waiters;
            if (m_packets.empty())
                return false;
        }
        packet = m_packets.front();
        m_packets.pop_front();
        Unclaim(packet);
        if (packet.task == nullptr)
        {
            t_handlerPort = m_serial;
            return true;
        }
        lock.unlock();
        t_servingPort = this;
        packet.task(packet.argument);
        t_servingPort = nullptr;
        lock.lock();
        EndServing();
    }
}

void CompletionPort::WaitForPacket(std::unique_lock<std::mutex>& lock, DWORD milliseconds,
                                   std::chrono::steady_clock::time_point deadline)
{
    const auto ready = [this] { return !m_packets.empty(); };
    // On a port with descriptors, a thread that was asleep takes a packet only when one is not left to another
    // thread: to a handler's, which the port's timer hands over should it wait too long (TimerExpired), or to one
    // running a task or the descriptors' handlers, which takes it as it comes back. Without descriptors, the
    // watcher is what takes packets left to handlers.
    const auto takeable = [this] {
        return m_packets.size() > (m_epoll >= 0 ? m_claimsWaiting + m_servingClaims : 0);
    };
    const auto expired = [&] { return Expired(milliseconds, deadline); };
    // Whether this thread just watched the poll and found it left for less than a period.
    bool watchOn = false;
    for (;;)
    {
        // With descriptors, one waiting thread waits on them at a time; the others sleep until a packet, or their
        // turn to wait on the descriptors.
        if (m_epoll >= 0 && milliseconds != 0 && m_pollers == 0 && !watchOn)
        {
            const bool take = PollForPacket(lock, milliseconds, deadline);
            if (take && ready())
                return;
            if (expired())
            {
                // This thread leaves the descriptors for good: another waiting thread takes them over now.
                m_pollLeftAt = std::chrono::steady_clock::time_point::min();
                if (!WakeLatestSleeper() && m_watching)
                    WakeWatcher();
                return;
            }
            continue;
        }
        // On a port with descriptors, one sleeper watches that they are not left unattended while their thread
        // runs a handler that blocks or runs long. On one without, while handlers leave packets to their own
        // threads, one sleeper looks at the queue every period, so that a packet whose handler blocked or ran long
        // is taken all the same.
        const bool watch =
            !m_watching && milliseconds != 0 && (m_epoll >= 0 || m_handlerClaims != m_claimsSeen);
        if (!watch)
        {
            Sleeper sleeper;
            m_sleepers.push_back(&sleeper);
            while (!sleeper.woken && (milliseconds == INFINITE || std::chrono::steady_clock::now() < deadline))
            {
                if (milliseconds == INFINITE)
                    sleeper.ready.wait(lock);
                else
                    sleeper.ready.wait_until(lock, deadline);
            }
            m_sleepers.erase(std::find(m_sleepers.begin(), m_sleepers.end(), &sleeper));
            // Woken for a packet another thread took first, or to wait on the descriptors: back to the loop while
            // time is left.
            if (takeable() || expired())
                return;
            continue;
        }
        m_watching = true;
        const auto now = std::chrono::steady_clock::now();
        auto until = now + kWatchPeriod;
        if (m_epoll >= 0 && m_pollers != 0)
        {
            // While the descriptors' thread is on them, rest until it has left them for a period (PollForPacket
            // sets the timer as it leaves them and stops it as it comes back).
            RestOnWatchTimer(lock, milliseconds, deadline);
            until = now;
        }
        else if (m_epoll >= 0)
            until = m_pollLeftAt + kHandOverPeriod;
        else
            m_claimsSeen = m_handlerClaims;
        if (milliseconds != INFINITE)
            until = std::min(until, deadline);
        if (until > now)
            m_watch.wait_until(lock, until);
        m_watching = false;
        if (takeable() || expired())
            return;
        watchOn = m_epoll >= 0 && m_pollers == 0 && std::chrono::steady_clock::now() < m_pollLeftAt + kHandOverPeriod;
        // Taking the descriptors over, the watcher hands its watch to a sleeper, which finds them taken.
        if (m_epoll >= 0 && m_pollers == 0 && !watchOn)
            WakeLatestSleeper();
    }
}

bool CompletionPort::PollForPacket(std::unique_lock<std::mutex>& lock, DWORD milliseconds,
                                   std::chrono::steady_clock::time_point deadline)
{
    const int timeout = PollTimeout(milliseconds, deadline);
    ++m_pollers;
    // Back on the descriptors: the watcher need not look.
    if (m_watchTimerSet)
        SetWatchTimer(false);
    const int epoll = m_epoll;
    const int wake = m_wake;
    const int timer = m_timer;
    lock.unlock();
    // Woken when a descriptor becomes ready, for the wake event or for the timer.
    epoll_event events[64];
    const int count = epoll_wait(epoll, events, 64, timeout);
    int readyCount = 0;
    bool signalled = false;
    bool timedOut = false;
    // One read takes an eventfd's whole count, or a timer's expirations, and resets it.
    const auto drain = [](int descriptor) {
        std::uint64_t value;
        [[maybe_unused]] const ssize_t taken = read(descriptor, &value, sizeof value);
    };
    for (int i = 0; i < count; ++i)
    {
        if (events[i].data.u64 == kWakeWord)
        {
            signalled = true;
            drain(wake);
        }
        else if (events[i].data.u64 == kTimerWord)
        {
            timedOut = true;
            drain(timer);
        }
        else
            events[readyCount++] = events[i];
    }
    lock.lock();
    --m_pollers;
    m_pollLeftAt = std::chrono::steady_clock::now();
    if (m_watchResting && !m_watchTimerSet)
        SetWatchTimer(true);
    // Woken by the timer alone, this thread takes a packet only when one was left waiting a whole period.
    const bool take = timedOut ? TimerExpired() || signalled || readyCount > 0 : true;
    if (signalled)
    {
        m_pollerWoken = false;
        // This thread takes one packet; another poller is told of the rest.
        if (m_packets.size() > 1)
            WakeOne();
    }
    if (readyCount == 0)
        return take;
    lock.unlock();
    // The first packet the handlers post is this thread's own, taken right after: the system woke this thread
    // for the ready descriptor, and nothing is gained by handing its work to another.
    const unsigned handlers = m_readyHandlerCount.load(std::memory_order_acquire);
    t_servingPort = this;
    for (int i = 0; i < readyCount; ++i)
        for (unsigned h = 0; h < handlers; ++h)
            if (m_readyHandlers[h](events[i].data.u64, events[i].events))
                break;
    t_servingPort = nullptr;
    lock.lock();
    EndServing();
    return true;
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
