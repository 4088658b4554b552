#pragma once
// Writing behind the threads that log. The items they hand over are written by a thread of the queue's own, which
// takes the items that come within a few milliseconds of each other as one batch: the destination makes one system
// call for them, and the threads that log make none. The queue is bounded in bytes only, each item counting what it
// holds and what it costs to keep: a burst of ordinary lines, tens of thousands of them, waits whole for a writer
// that is late on a busy machine, and only a flood (a slow disk, lines without end) reaches the bound. A thread that
// finds it full never waits, since it may be serving a connection: its item is dropped and counted, and the writer
// is told the count with its next batch. Urgent items (the lines an administrator must see) have room of their own
// beyond the bound, so that a destination that falls behind keeps them while it drops the rest, kept items (the
// few an administrator must see first of all) have room beyond that again, and foremost items (the fewer still that
// a flood of kept ones must not crowd out) have the last room, which no other item takes; only when its room too is
// full is such an item dropped, and counted apart. The items still waiting are written when the queue is destroyed
// and when the process ends through exit or quick_exit.

#include "Win32/Synch.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// How far past the queue's bound an item may wait.
enum class VQueueRoom
{
    Ordinary,
    Urgent,
    Kept,
    Foremost,
};

// The queues that are flushed when the process ends; each registers for its life.
class VWriteBehindAtExit
{
public:
    // Returns once every item handed over before the call is written; at once on the writer thread itself.
    virtual void Flush() = 0;

protected:
    ~VWriteBehindAtExit() = default;
    void RegisterAtExit();
    void UnregisterAtExit();
};

template <typename Item>
class VWriteBehind final : public VWriteBehindAtExit
{
public:
    // Called on the writer thread with one batch, in the order the items were handed over, and the number of items
    // dropped since the last batch, all of them and the urgent ones among them.
    using Writer = std::function<void(std::vector<Item>& batch, unsigned long long dropped,
                                      unsigned long long urgentDropped)>;
    // The bytes an item holds.
    using Sizer = std::function<size_t(const Item& item)>;

    // How long the writer lets items gather after the first, and how many items or bytes it lets wait before it
    // writes at once. Each period ends with the writer asleep and woken again, which costs more than formatting
    // dozens of lines; a log is read by a person or by a program that waits for its lines, for whom a twentieth of a
    // second is at once. The bound holds tens of thousands of lines of a hundred characters, the lines of
    // thousands of clients connecting at once, and the batch being written as much again.
    static constexpr DWORD kGatherMilliseconds = 50;
    static constexpr size_t kBatchItems = 512;
    static constexpr size_t kMostQueuedBytes = 8 << 20;
    static constexpr size_t kBatchBytes = kMostQueuedBytes / 8;
    // The room urgent items have beyond the bound: some ten thousand lines of a hundred characters, which the
    // logons and refusals of a console left unread for hours fill only under a flood of them.
    static constexpr size_t kUrgentBytes = kMostQueuedBytes / 4;
    // The room kept items have beyond the urgent ones'.
    static constexpr size_t kKeptBytes = kMostQueuedBytes / 4;
    // The room foremost items have beyond the kept ones': some four thousand lines of a hundred and fifty
    // characters, which a day of logons leaves far from full.
    static constexpr size_t kForemostBytes = kMostQueuedBytes / 8;

    // How far past the bound an item of the room may wait: each room has its own and the rooms before it.
    static constexpr size_t MostQueuedBytes(VQueueRoom room)
    {
        return kMostQueuedBytes + (room >= VQueueRoom::Urgent ? kUrgentBytes : 0) +
               (room >= VQueueRoom::Kept ? kKeptBytes : 0) + (room >= VQueueRoom::Foremost ? kForemostBytes : 0);
    }

    // What an item of these bytes costs the queue: an empty line is kept too.
    static constexpr size_t Cost(size_t bytes) { return bytes + sizeof(Item); }

    VWriteBehind(Writer writer, Sizer size)
        : m_writeBatch(std::move(writer)),
          m_size(std::move(size)),
          m_hurry(CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
        m_thread = std::thread([this] { Run(); });
        RegisterAtExit();
    }

    ~VWriteBehind()
    {
        UnregisterAtExit();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        Hurry();
        m_thread.join();
        CloseHandle(m_hurry);
    }

    VWriteBehind(const VWriteBehind&) = delete;
    VWriteBehind& operator=(const VWriteBehind&) = delete;

    bool IsWriterThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    void Add(Item item, VQueueRoom room = VQueueRoom::Ordinary)
    {
        const size_t bytes = Cost(m_size(item));
        const size_t most = MostQueuedBytes(room);
        std::unique_lock<std::mutex> lock(m_lock);
        // The writer thread itself (a destination logging its own trouble) is never refused.
        if (m_queuedBytes + bytes > most && !IsWriterThread())
        {
            ++m_dropped;
            m_urgentDropped += room != VQueueRoom::Ordinary ? 1 : 0;
            lock.unlock();
            Hurry();
            return;
        }
        m_queue.push_back(std::move(item));
        m_queuedBytes += bytes;
        ++m_added;
        // The first item after a quiet spell wakes the writer; the items that follow it within the gathering
        // period join it without waking anybody.
        const bool wake = m_writerIdle;
        const bool full = m_queue.size() == kBatchItems ||
                          (m_queuedBytes >= kBatchBytes && m_queuedBytes - bytes < kBatchBytes);
        m_writerIdle = false;
        lock.unlock();
        if (wake)
            m_changed.notify_all();
        if (full)
            Hurry();
    }

    void Flush() override
    {
        if (IsWriterThread())
            return;
        std::unique_lock<std::mutex> lock(m_lock);
        const unsigned long long target = m_added;
        ++m_flushers;
        m_changed.notify_all();
        Hurry();
        m_written.wait(lock, [&] { return m_writtenCount >= target; });
        --m_flushers;
    }

private:
    // Ends the writer's gathering period early.
    void Hurry() { SetEvent(m_hurry); }

    void Run()
    {
        std::vector<Item> batch;
        std::unique_lock<std::mutex> lock(m_lock);
        // Whether the last period brought items: while items keep coming the writer gathers period after period
        // without going to sleep, so that the threads that log wake nobody; a period without any puts it to sleep.
        bool busy = false;
        for (;;)
        {
            if (m_queue.empty())
            {
                if (m_stop)
                    return;
                if (!busy)
                {
                    m_writerIdle = true;
                    m_changed.wait(lock, [&] { return !m_queue.empty() || m_stop; });
                    m_writerIdle = false;
                }
                busy = false;
                // The period is waited for on the system's own event and its relative time-out, never on a
                // deadline of the clock, which a process may see run at another pace than the system's.
                if (!m_stop && m_flushers == 0 && m_queue.size() < kBatchItems && m_queuedBytes < kBatchBytes)
                {
                    lock.unlock();
                    WaitForSingleObject(m_hurry, kGatherMilliseconds);
                    lock.lock();
                }
                continue;
            }
            busy = true;
            batch.swap(m_queue);
            m_queuedBytes = 0;
            const unsigned long long taken = m_added;
            const unsigned long long dropped = m_dropped;
            const unsigned long long urgentDropped = m_urgentDropped;
            m_dropped = 0;
            m_urgentDropped = 0;
            lock.unlock();
            m_writeBatch(batch, dropped, urgentDropped);
            batch.clear();
            lock.lock();
            m_writtenCount = taken;
            m_written.notify_all();
        }
    }

    Writer m_writeBatch;
    Sizer m_size;
    // Signalled by whoever needs the batch written before the gathering period ends.
    HANDLE m_hurry;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::condition_variable m_written;
    // The items handed over and not yet taken and their bytes, how many were dropped since the last batch (and how
    // many of those were urgent), how many were handed over and how many written in all, whether the writer sleeps until the next item, how many threads
    // wait for the writer, whether it is to end.
    std::vector<Item> m_queue;
    size_t m_queuedBytes = 0;
    unsigned long long m_dropped = 0;
    unsigned long long m_urgentDropped = 0;
    unsigned long long m_added = 0;
    unsigned long long m_writtenCount = 0;
    bool m_writerIdle = false;
    unsigned m_flushers = 0;
    bool m_stop = false;
    std::thread m_thread;
};
