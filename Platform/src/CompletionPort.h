#pragma once
// The kernel object behind a completion-port handle, and the hook by which other handle types (sockets, pipes)
// are associated with a port.

#include "KernelObject.h"
#include "Win32/IoCompletion.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace Platform
{
// A condition variable whose timed waits go by the monotonic clock through pthread_cond_timedwait. The standard
// one's timed waits call pthread_cond_clockwait, which a clock sped up for the process (the tests run the service
// on one) does not reach: their deadlines, read on the sped-up clock, then lie far ahead of the system's.
class MonotonicCondition
{
public:
    MonotonicCondition();
    ~MonotonicCondition();
    MonotonicCondition(const MonotonicCondition&) = delete;
    MonotonicCondition& operator=(const MonotonicCondition&) = delete;

    void notify_one() { pthread_cond_signal(&m_condition); }
    // Waits until notified (or woken spuriously), or until the time given.
    void wait(std::unique_lock<std::mutex>& lock);
    void wait_until(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until);

private:
    pthread_cond_t m_condition;
};

class CompletionPort : public KernelObject
{
public:
    // The layer's own work: run by the thread that dequeues it, never handed to the caller.
    using Task = void (*)(void* argument);

    struct Packet
    {
        ULONG_PTR key;
        OVERLAPPED* overlapped;
        DWORD bytes;
        DWORD error;
        Task task = nullptr;
        void* argument = nullptr;
        // Left by a handler to its own thread: the number of the claim (see m_handlerClaims), else 0.
        unsigned long claim = 0;
    };

    ~CompletionPort() override;

    void Post(const Packet& packet);
    // Queues work of the layer (the reactor's socket service) so that the threads waiting on the port do it in
    // parallel, the way the system does an operation's work in the context of the threads that use the port.
    void PostTask(Task task, void* argument);
    // False when no packet arrived within the time-out. Tasks met on the way are run, not returned.
    bool Dequeue(Packet& packet, DWORD milliseconds);

    // Called with an event's data word and events when a descriptor watched on the port becomes ready; false when
    // the data word is not one of the handler's own.
    using ReadyHandler = bool (*)(std::uint64_t data, std::uint32_t events);
    // The port's own epoll instance (edge-triggered use is the caller's), made on first use; -1 when the system
    // has none to give. From then on one of the threads waiting on the port at a time waits on it, and runs the
    // handlers for what becomes ready there, with no other thread woken and handed the work on the way; the
    // packets those handlers post beyond the first wake the others, which sleep as on a port without it. One
    // connection's requests, answered one after another, are so served by one thread whose processor and caches
    // stay warm. Each kind of descriptor has a handler of its own, which knows its data words apart from the
    // others' (never 0 nor all ones).
    int ReadinessDescriptor(ReadyHandler handler);

private:
    // Waits under the lock until a packet is queued or the time-out passes.
    void WaitForPacket(std::unique_lock<std::mutex>& lock, DWORD milliseconds,
                       std::chrono::steady_clock::time_point deadline);

    // A thread asleep on the port, waiting for its own signal.
    struct Sleeper
    {
        MonotonicCondition ready;
        bool woken = false;
    };
    // Wakes the sleeper that went to sleep last and is not woken yet (false when there is none); the caller
    // holds the lock.
    bool WakeLatestSleeper();
    // Wakes a sleeper, else a thread waiting on the port's descriptors (false when there is neither); the caller
    // holds the lock.
    bool WakeOne();
    // Wakes the watcher, asleep on its condition or resting on its timer; the caller holds the lock.
    void WakeWatcher();
    // Sets the watcher's timer to expire a period from now, or stops it; the caller holds the lock.
    void SetWatchTimer(bool set);
    // The watcher's rest until its timer expires, it is woken or the deadline passes (none for INFINITE).
    void RestOnWatchTimer(std::unique_lock<std::mutex>& lock, DWORD milliseconds,
                          std::chrono::steady_clock::time_point deadline);
    // Waits on the port's descriptors, under the lock on entry and return, until one is ready, a packet is
    // posted or the time-out passes, and runs the handler for what is ready with the lock left. False when the
    // thread was woken only to find that the packets waiting are still their handlers' own, to take later.
    bool PollForPacket(std::unique_lock<std::mutex>& lock, DWORD milliseconds,
                       std::chrono::steady_clock::time_point deadline);
    // Counts a packet that a handler leaves to its own thread, and makes sure it is taken all the same should the
    // handler block or run long; the caller holds the lock.
    void Claim(Packet& packet);
    // A packet is taken from the queue; the caller holds the lock.
    void Unclaim(const Packet& packet);
    // The thread comes back under the lock from a task or the descriptors' handlers, to take the packet they left
    // it right away.
    void EndServing();
    // The timer (see m_timer) expired: true when a claimed packet has waited since before the timer was set, for
    // this thread to take. Sets the timer again while claimed packets wait; the caller holds the lock.
    bool TimerExpired();
    // Sets the timer to expire a period from now, marking the claims made so far; the caller holds the lock.
    void ArmTimer();

    // The port's number, unique in the process: a thread that took packets from a port that is gone is no handler of
    // another port made later at the same address (see t_handlerPort).
    const std::uint64_t m_serial = NextSerial();
    static std::uint64_t NextSerial()
    {
        static std::atomic<std::uint64_t> last {0};
        return ++last;
    }

    std::mutex m_lock;
    // Sleepers in the order they went to sleep. The last one is woken first, as the system's ports do: its
    // processor and caches are the likeliest to be still warm, while the others stay idle.
    std::vector<Sleeper*> m_sleepers;
    MonotonicCondition m_watch;
    std::deque<Packet> m_packets;
    unsigned m_waiters = 0;
    // A packet a handler leaves to its own thread wakes no other, and waits for the handler to return. Should the
    // handler block or run long, another thread takes the packet after a period. On a port without descriptors
    // a sleeper watches for it, looking every period while handlers leave packets: the count of packets so
    // left, the count the watcher last saw, and whether one is watching now. On a port with descriptors a timer
    // among them does it (m_timer), with no thread awake for it.
    unsigned long m_handlerClaims = 0;
    unsigned long m_claimsSeen = 0;
    bool m_watching = false;
    // How many packets left so are still queued (on either kind of port).
    unsigned long m_claimsWaiting = 0;
    // How many packets threads running a task or the descriptors' handlers posted for themselves, with the lock
    // left (see t_servingPort).
    unsigned long m_servingClaims = 0;
    // The period is a trade between two costs. Each expiry on a busy port wakes a sleeping thread for nothing,
    // almost always (a thread woken so costs tens of microseconds, and on a busy connection, served by one
    // thread, an expiry each millisecond was a fifth of all the process's thread switches, and one each ten
    // milliseconds still a tenth of the CPU of a small file's upload). Only the packets a handler left to itself
    // wait for it, and those are mostly the answers for its own connection, which its other threads would wait for
    // behind the handler anyway.
    static constexpr std::chrono::milliseconds kWatchPeriod {50};
    // The readiness descriptors: the epoll instance, the event that wakes the thread waiting on it for a posted
    // packet, whether a thread waits on it now (0 or 1) and whether a signal of the wake event is yet to be taken.
    int m_epoll = -1;
    int m_wake = -1;
    unsigned m_pollers = 0;
    bool m_pollerWoken = false;
    // Only one thread waits on the descriptors: with several, each descriptor that becomes ready wakes one more of
    // them, even when its readiness was already reported and another thread is taking its data (a client's write
    // often arrives as two segments), and they contend for the instance's lock. The thread that leaves them to run
    // handlers comes back to them when it next waits; a thread that comes to wait while they are left takes them
    // over. Should their thread block or run long in a handler while every other thread sleeps, the watcher
    // (m_watching) takes them over once they have been left for a period: a handler that blocks holds up the
    // other connections' data by that long at most. While their thread is on them, the watcher rests on a timer of
    // its own (m_watchTimer) that the thread sets as it leaves them and stops as it comes back, so that it wakes
    // only when they were left a whole period: a typed key, which leaves them twice within a millisecond (its
    // packet, then its echo), wakes nobody for it. When they were last left (the earliest time when their thread
    // left them for good: a whole period ago), whether the watcher rests on its timer and whether the timer is set.
    static constexpr std::chrono::milliseconds kHandOverPeriod {5};
    std::chrono::steady_clock::time_point m_pollLeftAt = std::chrono::steady_clock::time_point::min();
    bool m_watchResting = false;
    bool m_watchTimerSet = false;
    // The watcher's timer, and the event that wakes it from its rest.
    int m_watchTimer = -1;
    int m_watchWake = -1;
    // The timer that looks for claimed packets left waiting: set when a handler leaves one and it is not running,
    // and left to run out when the last claimed packet is taken. A busy connection claims and takes several
    // packets within one period (each read of its data, each small request): stopping and starting the timer for
    // each cost more than the one expiry for nothing at the end of the period, which sets it again only while
    // claimed packets wait. The last claim made when it was set: a claimed packet of that number or lower has
    // waited a whole period, so that a packet is taken by another thread within two periods of its claim.
    int m_timer = -1;
    bool m_timerArmed = false;
    unsigned long m_claimsAtArming = 0;
    // The handlers, added under the lock and never removed, so that a poller reads them without it.
    static constexpr unsigned kMaxReadyHandlers = 4;
    ReadyHandler m_readyHandlers[kMaxReadyHandlers] = {};
    std::atomic<unsigned> m_readyHandlerCount {0};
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

// An outcome gathered under a handle's lock, delivered once the lock is left: a completion can run the
// issuer's code (its event, a waiting thread), which may come back to the same handle.
struct DeferredCompletion
{
    CompletionPort* port; // counted
    ULONG_PTR key;
    OVERLAPPED* overlapped;
    DWORD error;
    DWORD bytes;
};

// Completes each in order and releases its port; the list is left empty.
void DeliverCompletions(std::vector<DeferredCompletion>& completions);

// Handle types that can be associated with a port register an associator; CreateIoCompletionPort asks each in
// turn. An associator answers false when the handle is not one of its own.
using PortAssociator = bool (*)(HANDLE handle, CompletionPort* port, ULONG_PTR key);
void RegisterPortAssociator(PortAssociator associator);
}
