#include "Server/Logon/PasswordChecks.h"

#include "Server/ConnectionSource.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/IServerWin32.h"
#include "Server/Logon/IAuthenticator.h"

#include "Core/VUnknown.h"
#include "IO/IInternetAddress.h"
#include "IO/VDeferredCall.h"
#include "IO/VTimerQueue.h"
#include "SSH2/IPacketPump.h"

#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace
{
// The work on a thread of the worker pool; on a thread of its own when there is no pool (the server stops).
void RunOnWorker(std::function<void()> work)
{
    IServerWin32* server = GetServerWin32();
    VThreadPool* pool = server != nullptr ? server->GetWorkerThreadPool() : nullptr;
    if (pool != nullptr)
    {
        auto* deferred = new VDeferredCall(work);
        const bool dispatched = pool->Dispatch(deferred, nullptr);
        deferred->Release();
        if (dispatched)
            return;
    }
    std::thread(std::move(work)).detach();
}

// Work on the worker pool a while from now: the timer's thread only hands it over.
class DelayedWork final : public VUnknown<ITimer>
{
public:
    // False when there is no timer queue (the server stops); the work is not done.
    static bool Start(DWORD milliseconds, std::function<void()> work)
    {
        IDravik* dravik = GetDravik();
        ITimerQueue* timers = dravik != nullptr ? dravik->GetTimerQueue() : nullptr;
        if (timers == nullptr)
            return false;
        auto* delayed = new DelayedWork(std::move(work));
        // The armed entry holds the work until it fires, or until the queue stops and lets go of it undone.
        IUnknown* entry = timers->AddTimer(-static_cast<LONG64>(milliseconds) * 10000, delayed, nullptr);
        delayed->Release();
        if (entry == nullptr)
            return false;
        entry->Release();
        return true;
    }

    void OnTimer(IUnknown*, void*) override
    {
        if (m_work)
            RunOnWorker(std::exchange(m_work, nullptr));
    }

private:
    explicit DelayedWork(std::function<void()> work) : m_work(std::move(work)) {}

    std::function<void()> m_work;
};

// The password checks of each source: kPasswordChecksPerSource run at once, on the threads that asked; the others
// wait in order of arrival, holding no thread, and each that ends hands its place to the next on the worker pool.
class SourceChecks
{
public:
    static void Run(const ConnectionSource& source, std::function<void()> check)
    {
        {
            std::lock_guard guard(s_lock);
            Source& entry = s_sources[source];
            if (entry.running >= kPasswordChecksPerSource)
            {
                entry.waiting.push_back(std::move(check));
                return;
            }
            ++entry.running;
        }
        check();
        Ended(source);
    }

private:
    struct Source
    {
        DWORD running = 0;
        std::deque<std::function<void()>> waiting;
    };

    static void Ended(const ConnectionSource& source)
    {
        std::function<void()> next;
        {
            std::lock_guard guard(s_lock);
            auto found = s_sources.find(source);
            if (found->second.waiting.empty())
            {
                if (--found->second.running == 0)
                    s_sources.erase(found);
                return;
            }
            next = std::move(found->second.waiting.front());
            found->second.waiting.pop_front();
        }
        RunOnWorker([source, next = std::move(next)] {
            next();
            Ended(source);
        });
    }

    static inline std::mutex s_lock;
    static inline std::unordered_map<ConnectionSource, Source, ConnectionSourceHash> s_sources;
};
}

void RunPasswordCheck(IClientSession* session, std::function<void(Platform::LogonFailureDelay& delay)> check)
{
    ConnectionSource source;
    IInternetAddress* remote = nullptr;
    if (session->GetRemoteAddress(&remote) && remote != nullptr)
    {
        source = SourceOf(remote);
        remote->Release();
    }
    SourceChecks::Run(source, [check = std::move(check)] {
        Platform::LogonFailureDelay delay;
        check(delay);
    });
}

void RunPasswordCheck(IAuthenticationService* service, std::function<void(Platform::LogonFailureDelay& delay)> check)
{
    service->AddRef();
    const std::shared_ptr<IAuthenticationService> held(service, [](IAuthenticationService* kept) { kept->Release(); });
    RunPasswordCheck(service->GetClientSession(), [held, check = std::move(check)](Platform::LogonFailureDelay& delay) {
        SSH2::IPacketPump* pump = held->GetPacketPump();
        if (pump == nullptr)
            return;
        pump->Release();
        check(delay);
    });
}

void AnswerAfterFailureDelay(Platform::LogonFailureDelay& delay, std::function<void()> answer)
{
    const DWORD milliseconds = delay.Take();
    if (milliseconds != 0 && DelayedWork::Start(milliseconds, answer))
        return;
    answer();
}
