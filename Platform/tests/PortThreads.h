#pragma once
// Threads that wait on one completion port, for the tests of which threads the port's events wake.

#include "Win32/Win32.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Threads waiting on one port, each noting which of them took each completion (after serving it, when given a
// way to); their system thread ids.
class PortThreads
{
public:
    using Serve = std::function<void(OVERLAPPED* overlapped)>;

    PortThreads(HANDLE port, unsigned count, Serve serve = nullptr) : m_port(port), m_serve(std::move(serve))
    {
        for (unsigned i = 0; i < count; ++i)
            m_threads.emplace_back([this] { Run(); });
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_ids.size() == count; });
    }
    ~PortThreads()
    {
        for (size_t i = 0; i < m_threads.size(); ++i)
            PostQueuedCompletionStatus(m_port, 0, kStop, nullptr);
        for (std::thread& thread : m_threads)
            thread.join();
    }
    const std::vector<pid_t>& Ids() const { return m_ids; }

    // The thread that took the next completion, or 0 when none came within the limit.
    pid_t NextTaker()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return !m_takers.empty(); }))
            return 0;
        const pid_t taker = m_takers.front();
        m_takers.erase(m_takers.begin());
        return taker;
    }

    // Waits until a thread has taken the operation's completion (and served it); false when none did within the
    // limit.
    bool WaitServed(OVERLAPPED* overlapped)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_served.count(overlapped) != 0; }))
            return false;
        m_served.erase(m_served.find(overlapped));
        return true;
    }

    // Waits until every thread sleeps, one in the system's wait on the port's epoll instance and the others on
    // their own signals, or the watcher on its timer (none is running or woken to run); false when they did not
    // within the limit.
    bool AllAsleep()
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limit)
        {
            bool asleep = true;
            unsigned polling = 0;
            for (const pid_t id : m_ids)
            {
                std::ifstream file("/proc/self/task/" + std::to_string(id) + "/syscall");
                long number = -1;
                asleep = asleep && (file >> number) && (IsEpollWait(number) || IsPoll(number) || number == SYS_futex);
                if (asleep && IsEpollWait(number))
                {
                    ++polling;
                    m_polling = id;
                }
            }
            if (asleep && polling == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The thread that AllAsleep last found waiting on the epoll instance.
    pid_t Polling() const { return m_polling; }

    // How often each thread has slept and been woken so far.
    std::vector<long> Wakes() const
    {
        std::vector<long> wakes;
        for (const pid_t id : m_ids)
        {
            std::ifstream file("/proc/self/task/" + std::to_string(id) + "/status");
            std::string line;
            long count = -1;
            while (std::getline(file, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    count = std::stol(line.substr(line.find(':') + 1));
            wakes.push_back(count);
        }
        return wakes;
    }

private:
    static constexpr ULONG_PTR kStop = ~ULONG_PTR {0};

    static bool IsEpollWait(long number)
    {
#ifdef SYS_epoll_wait
        if (number == SYS_epoll_wait)
            return true;
#endif
        return number == SYS_epoll_pwait;
    }

    static bool IsPoll(long number)
    {
#ifdef SYS_poll
        if (number == SYS_poll)
            return true;
#endif
        return number == SYS_ppoll;
    }

    void Run()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_ids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
        }
        m_changed.notify_all();
        for (;;)
        {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, INFINITE);
            if (key == kStop)
                return;
            if (m_serve)
                m_serve(overlapped);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_takers.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
                m_served.insert(overlapped);
            }
            m_changed.notify_all();
        }
    }

    HANDLE m_port;
    Serve m_serve;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<pid_t> m_ids;
    std::vector<pid_t> m_takers;
    std::multiset<OVERLAPPED*> m_served;
    pid_t m_polling = 0;
    std::vector<std::thread> m_threads;
};
