#pragma once
// A pipe sink that records what reaches it, and a started I/O pool for the pipes under test.

#include "Core/VUnknown.h"
#include "IO/VNamedPipe.h"
#include "IO/VThreadPool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

struct PipeEvent
{
    enum Kind
    {
        Accept,
        Read,
        Write,
    } kind;
    DWORD error;
    std::string data; // what a read brought
    DWORD bytes;
};

class RecordingPipeSink : public VUnknown<INamedPipeSink>
{
public:
    void OnAccept(void*, DWORD error) override { Push({PipeEvent::Accept, error, {}, 0}); }
    void OnRead(void*, DWORD error, IBuffer* buffer) override
    {
        Push({PipeEvent::Read, error,
              std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetLength()), buffer->GetLength()});
    }
    void OnWrite(void*, DWORD error, IBuffer*, DWORD bytes) override { Push({PipeEvent::Write, error, {}, bytes}); }

    // The next event; a failed expectation when none comes within five seconds.
    bool Next(PipeEvent& event, int milliseconds = 5000)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_ready.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !m_events.empty(); }))
            return false;
        event = m_events.front();
        m_events.pop_front();
        return true;
    }

private:
    void Push(const PipeEvent& event)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(event);
        m_ready.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<PipeEvent> m_events;
};

class StartedPool
{
public:
    StartedPool() : m_pool(new VThreadPool(2)) { m_pool->Start(); }
    ~StartedPool()
    {
        Drain();
        m_pool->Stop(true);
        m_pool->Release();
    }
    HANDLE Port() const { return m_pool->GetCompletionPort(); }

private:
    // A stopping pool drops the completions still queued, so the answers that closing the pipes under test
    // posted (and the requests they free) would be lost: let everything posted so far be taken first. The port
    // is first in, first out, and Stop waits for the workers' current completions.
    void Drain()
    {
        struct Marker : VUnknown<IDeferredProcedure>
        {
            HRESULT Execute(void*) override
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_done = true;
                m_ran.notify_all();
                return S_OK;
            }
            void WaitForRun()
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_ran.wait_for(lock, std::chrono::seconds(10), [this] { return m_done; });
            }
            std::mutex m_lock;
            std::condition_variable m_ran;
            bool m_done = false;
        };
        auto* marker = new Marker;
        if (m_pool->Dispatch(marker, nullptr))
            marker->WaitForRun();
        marker->Release();
    }

    VThreadPool* m_pool;
};
