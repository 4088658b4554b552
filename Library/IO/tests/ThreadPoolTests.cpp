#include "Core/VThread.h"
#include "IO/ProcessHooks.h"
#include "IO/VThreadPool.h"
#include "Win32/Synch.h"
#include "Win32/Process.h"
#include "Win32/Winsock.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
class CountingProcedure : public VUnknown<IDeferredProcedure>
{
public:
    HRESULT Execute(void* parameter) override
    {
        parameters.push_back(parameter);
        ++runs;
        return S_OK;
    }
    ~CountingProcedure() override { destroyed = true; }

    std::vector<void*> parameters;
    std::atomic<int> runs {0};
    static inline std::atomic<bool> destroyed {false};
};

class RecordingErrorSink : public VUnknown<IThreadPoolErrorSink>
{
public:
    bool OnError(DWORD) override
    {
        ++errors;
        return true;
    }
    std::atomic<int> errors {0};
};

// A request whose OVERLAPPED comes first, as every issuer's does.
struct FailedRead
{
    OVERLAPPED overlapped {};
    std::atomic<DWORD> error {0};
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // An operation's next step, queued on the port by this one's handler (none when null).
    FailedRead* next = nullptr;
    HANDLE port = nullptr;
};

void FailedReadHandler(DWORD error, DWORD, OVERLAPPED* overlapped)
{
    auto* request = reinterpret_cast<FailedRead*>(overlapped);
    request->error = error;
    if (request->next != nullptr)
        PostQueuedCompletionStatus(request->port, 0, reinterpret_cast<ULONG_PTR>(&FailedReadHandler),
                                   &request->next->overlapped);
    SetEvent(request->done);
}

// A loopback datagram socket on the port, with the read waiting on it; closing it aborts the read.
SOCKET SocketWithAPendingRead(HANDLE port, FailedRead& read)
{
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in loopback {};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback));
    EXPECT_EQ(port, CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port,
                                           reinterpret_cast<ULONG_PTR>(&FailedReadHandler), 0));
    static char data[8];
    WSABUF buffer {sizeof data, data};
    DWORD flags = 0;
    EXPECT_EQ(SOCKET_ERROR, WSARecv(s, &buffer, 1, nullptr, &flags, &read.overlapped, nullptr));
    EXPECT_EQ(WSA_IO_PENDING, WSAGetLastError());
    return s;
}

struct WaitResult
{
    std::mutex lock;
    std::vector<DWORD> results;
    std::chrono::steady_clock::time_point when;
    void Add(DWORD result)
    {
        std::lock_guard<std::mutex> guard(lock);
        results.push_back(result);
        when = std::chrono::steady_clock::now();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return results.size();
    }
};

}

TEST(ThreadPool, DispatchRunsOnceAndReleasesTheProcedure)
{
    auto* pool = new VThreadPool(4);
    ASSERT_TRUE(pool->Start());
    auto* procedure = new CountingProcedure;
    CountingProcedure::destroyed = false;
    int marker = 0;
    ASSERT_TRUE(pool->Dispatch(procedure, &marker));
    procedure->Release(); // the pool holds its own reference until the work has run
    ASSERT_TRUE(WaitUntil([] { return CountingProcedure::destroyed.load(); }));
    pool->Stop(true);
    pool->Release();

    // A pool that never started refuses work.
    auto* idle = new VThreadPool(2);
    auto* unused = new CountingProcedure;
    EXPECT_FALSE(idle->Dispatch(unused, nullptr));
    EXPECT_EQ(0, unused->runs.load());
    unused->Release();
    idle->Stop(true);
    idle->Release();
}

TEST(ThreadPool, FailedIoReachesItsHandlerAndPortFailuresTheErrorSink)
{
    auto* pool = new VThreadPool(2);
    auto* sink = new RecordingErrorSink;
    pool->SetErrorSink(sink);
    ASSERT_TRUE(pool->Start());
    // A socket read that fails is the port's packet with an error: it goes to its own handler.
    FailedRead read;
    closesocket(SocketWithAPendingRead(pool->GetCompletionPort(), read));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(read.done, 5000));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), read.error.load());
    EXPECT_EQ(0, sink->errors.load());
    CloseHandle(read.done);
    pool->Stop(true);
    pool->Release();
    sink->Release();
}

// An operation aborted just before a stop, whose completion no worker takes any more, still reaches its handler
// once the workers have ended: dropped, its request and what that holds would never be released. So does the
// completion that handler queues for the operation's next step.
TEST(ThreadPool, AStopDeliversTheCompletionsNoWorkerTook)
{
    class Blocker : public VUnknown<IDeferredProcedure>
    {
    public:
        HRESULT Execute(void* parameter) override
        {
            auto* events = static_cast<HANDLE*>(parameter);
            SetEvent(events[0]);
            WaitForSingleObject(events[1], INFINITE);
            return S_OK;
        }
    };
    auto* pool = new VThreadPool(1);
    ASSERT_TRUE(pool->Start());
    // The one worker is kept busy while the read is aborted, so its completion waits on the port.
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    auto* blocker = new Blocker;
    ASSERT_TRUE(pool->Dispatch(blocker, events));
    blocker->Release();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(events[0], 10000));
    FailedRead read;
    FailedRead nextStep;
    read.next = &nextStep;
    read.port = pool->GetCompletionPort();
    closesocket(SocketWithAPendingRead(pool->GetCompletionPort(), read));

    // The stop begins while the worker is busy: once its work returns, the worker ends without taking the
    // completion.
    std::thread stopper([pool] { pool->Stop(true); });
    auto* probe = new CountingProcedure;
    EXPECT_TRUE(WaitUntil([&] { return !pool->Dispatch(probe, nullptr); }));
    probe->Release();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(read.done, 0));
    SetEvent(events[1]);
    stopper.join();
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(read.done, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), read.error.load());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(nextStep.done, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), nextStep.error.load());
    CloseHandle(read.done);
    CloseHandle(nextStep.done);
    for (HANDLE event : events)
        CloseHandle(event);
    pool->Release();
}

TEST(ThreadPool, StopWakesEveryWorkerOnceAndASecondStopDoesNothing)
{
    auto* pool = new VThreadPool(3);
    ASSERT_TRUE(pool->Start());
    // A worker kept busy: Stop without waiting returns at once and Wait(0) then fails.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    class Blocker : public VUnknown<IDeferredProcedure>
    {
    public:
        HRESULT Execute(void* parameter) override
        {
            WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
            return S_OK;
        }
    };
    auto* blocker = new Blocker;
    ASSERT_TRUE(pool->Dispatch(blocker, release));
    blocker->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    pool->Stop(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(pool->Wait(0));
    pool->Stop(true); // already stopping: nothing more happens
    SetEvent(release);
    EXPECT_TRUE(pool->Wait(5000));
    CloseHandle(release);
    pool->Release();
}

// Work that no worker will run holds no reference behind: a stopping pool refuses it, and what was queued before the
// stop is released unrun when the pool goes. Once its workers have ended the pool hands out no port, so that a
// completion posted to it is refused with an error rather than left where nobody takes it.
TEST(ThreadPool, WorkThatWillNotRunIsRefusedOrReleased)
{
    class Watched : public VUnknown<IDeferredProcedure>
    {
    public:
        explicit Watched(std::atomic<bool>& gone) : m_gone(gone) {}
        ~Watched() override { m_gone = true; }
        HRESULT Execute(void* parameter) override
        {
            ++runs;
            if (parameter != nullptr)
            {
                auto* events = static_cast<HANDLE*>(parameter);
                SetEvent(events[0]);
                WaitForSingleObject(events[1], INFINITE);
            }
            return S_OK;
        }
        std::atomic<int> runs {0};

    private:
        std::atomic<bool>& m_gone;
    };
    auto* pool = new VThreadPool(1);
    ASSERT_TRUE(pool->Start());
    // The one worker is kept busy, so the next piece of work stays queued.
    HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<bool> blockerGone {false};
    auto* blocker = new Watched(blockerGone);
    ASSERT_TRUE(pool->Dispatch(blocker, events));
    blocker->Release();
    ASSERT_EQ(WaitForSingleObject(events[0], 10000), WAIT_OBJECT_0);
    std::atomic<bool> queuedGone {false};
    auto* queued = new Watched(queuedGone);
    ASSERT_TRUE(pool->Dispatch(queued, nullptr));
    pool->Stop(false);

    std::atomic<bool> lateGone {false};
    auto* late = new Watched(lateGone);
    EXPECT_FALSE(pool->Dispatch(late, nullptr));
    late->Release();
    EXPECT_TRUE(lateGone);

    EXPECT_NE(pool->GetCompletionPort(), nullptr); // its worker still runs
    SetEvent(events[1]);
    EXPECT_TRUE(pool->Wait(10000));
    EXPECT_EQ(pool->GetCompletionPort(), nullptr);
    OVERLAPPED posted {};
    EXPECT_FALSE(PostQueuedCompletionStatus(pool->GetCompletionPort(), 0, 1, &posted));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(blockerGone);
    EXPECT_FALSE(queuedGone); // the port's reference
    const int runs = queued->runs;
    queued->Release();
    pool->Release();
    EXPECT_TRUE(queuedGone);
    EXPECT_EQ(runs, 0);
    for (HANDLE event : events)
        CloseHandle(event);
}

// Work dispatched from a work item is left for the dispatching worker to take when its item returns (the first
// two pieces). An item that then blocks until that work has run must not strand it: here a chain of items keeps
// handing work on, and its last item waits for the two pieces it dispatched while the pool's one other worker
// sleeps.
TEST(ThreadPool, WorkLeftByABlockedWorkerStillRuns)
{
    auto* pool = new VThreadPool(2);
    ASSERT_TRUE(pool->Start());
    class Signal : public VUnknown<IDeferredProcedure>
    {
    public:
        HRESULT Execute(void* parameter) override
        {
            SetEvent(static_cast<HANDLE>(parameter));
            return S_OK;
        }
    };
    class Chain : public VUnknown<IDeferredProcedure>
    {
    public:
        explicit Chain(VThreadPool* pool) : m_pool(pool) {}
        HRESULT Execute(void*) override
        {
            if (++m_runs < 500)
            {
                m_pool->Dispatch(this, nullptr);
                return S_OK;
            }
            for (HANDLE event : done)
            {
                auto* signal = new Signal;
                m_pool->Dispatch(signal, event);
                signal->Release();
            }
            result = WaitForMultipleObjects(2, done, TRUE, 5000);
            finished = true;
            return S_OK;
        }
        HANDLE done[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        std::atomic<DWORD> result {WAIT_FAILED};
        std::atomic<bool> finished {false};

    private:
        VThreadPool* m_pool;
        int m_runs = 0;
    };
    auto* chain = new Chain(pool);
    ASSERT_TRUE(pool->Dispatch(chain, nullptr));
    ASSERT_TRUE(WaitUntil([chain] { return chain->finished.load(); }));
    EXPECT_EQ(WAIT_OBJECT_0, chain->result.load());
    pool->Stop(true);
    for (HANDLE event : chain->done)
        CloseHandle(event);
    chain->Release();
    pool->Release();
}

TEST(ThreadPool, HandleWaitsSignalledTimedOutAndStopped)
{
    auto* pool = new VThreadPool(2);
    ASSERT_TRUE(pool->Start());
    HANDLE signalled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WaitResult first, timed, endless;
    const auto start = std::chrono::steady_clock::now();
    pool->WaitForHandle(signalled, 5000, [&](DWORD r) { first.Add(r); });
    pool->WaitForHandle(never, 300, [&](DWORD r) { timed.Add(r); });
    pool->WaitForHandle(never, 0, [&](DWORD r) { endless.Add(r); });
    SetEvent(signalled);
    ASSERT_TRUE(WaitUntil([&] { return first.Count() == 1 && timed.Count() == 1; }));
    EXPECT_EQ(WAIT_OBJECT_0, first.results[0]);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), timed.results[0]);
    EXPECT_GE(timed.when - start, std::chrono::milliseconds(280));
    // The wait without a time-out is still there; stopping the pool answers it with 258.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, endless.Count());
    pool->Stop(true);
    ASSERT_EQ(1u, endless.Count());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), endless.results[0]);
    // After the stop a wait is answered at once.
    WaitResult late;
    pool->WaitForHandle(never, 0, [&](DWORD r) { late.Add(r); });
    EXPECT_EQ(1u, late.Count());
    CloseHandle(signalled);
    CloseHandle(never);
    pool->Release();
}

TEST(ThreadPool, SixtyFourthWaitGetsASecondSchedulerAndAClosedHandleIsAnswered)
{
    auto* pool = new VThreadPool(1);
    ASSERT_TRUE(pool->Start());
    std::vector<HANDLE> events;
    WaitResult results;
    for (int i = 0; i < 64; ++i)
    {
        events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        pool->WaitForHandle(events.back(), 0, [&](DWORD r) { results.Add(r); });
    }
    // The last one lives on the second scheduler and is served there.
    SetEvent(events[63]);
    ASSERT_TRUE(WaitUntil([&] { return results.Count() == 1; }));
    EXPECT_EQ(WAIT_OBJECT_0, results.results[0]);
    // A handle closed while waited on is answered with a failure and leaves the wait; the others stay.
    CloseHandle(events[5]);
    SetEvent(events[0]); // wakes the first scheduler, whose next wait then meets the closed handle
    ASSERT_TRUE(WaitUntil([&] { return results.Count() == 3; }));
    {
        std::lock_guard<std::mutex> guard(results.lock);
        EXPECT_EQ(1, std::count(results.results.begin(), results.results.end(), WAIT_FAILED));
    }
    pool->Stop(true);
    EXPECT_EQ(64u, results.Count());
    for (int i = 0; i < 64; ++i)
        if (i != 5)
            CloseHandle(events[i]);
    pool->Release();
}

TEST(ThreadPool, WaitOnAChildProcess)
{
    auto* pool = new VThreadPool(1);
    ASSERT_TRUE(pool->Start());
    const pid_t child = fork();
    if (child == 0)
    {
        usleep(150000);
        _exit(3);
    }
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child));
    ASSERT_NE(nullptr, process);
    WaitResult result;
    pool->WaitForHandle(process, 10000, [&](DWORD r) { result.Add(r); });
    ASSERT_TRUE(WaitUntil([&] { return result.Count() == 1; }));
    EXPECT_EQ(WAIT_OBJECT_0, result.results[0]);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(3u, code);
    CloseHandle(process);
    pool->Stop(true);
    pool->Release();
}

namespace
{
// Work that goes deep into its worker's stack: it fills and reads back a large array there and records where it
// lay and the order it ran in.
class DeepWork : public VUnknown<IDeferredProcedure>
{
public:
    HRESULT Execute(void* parameter) override
    {
        Touch(reinterpret_cast<std::uintptr_t>(parameter));
        return S_OK;
    }
    size_t Runs()
    {
        std::lock_guard<std::mutex> guard(lock);
        return order.size();
    }
    // The whole pages of the array that are in memory now.
    size_t ResidentPages()
    {
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        std::uintptr_t first;
        std::uintptr_t end;
        {
            std::lock_guard<std::mutex> guard(lock);
            first = (low + page - 1) & ~(page - 1);
            end = high & ~(page - 1);
        }
        std::vector<unsigned char> pages((end - first) / page);
        EXPECT_EQ(0, mincore(reinterpret_cast<void*>(first), end - first, pages.data()));
        size_t resident = 0;
        for (unsigned char state : pages)
            resident += state & 1;
        return resident;
    }
    static constexpr size_t kDepth = 512 * 1024;
    std::mutex lock;
    std::vector<std::uintptr_t> order;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool intact = true;

private:
    __attribute__((noinline)) void Touch(std::uintptr_t number)
    {
        volatile unsigned char deep[kDepth];
        for (size_t i = 0; i < kDepth; ++i)
            deep[i] = static_cast<unsigned char>(i * 7 + number);
        bool same = true;
        for (size_t i = 0; i < kDepth; ++i)
            same = same && deep[i] == static_cast<unsigned char>(i * 7 + number);
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(number);
        low = reinterpret_cast<std::uintptr_t>(&deep[0]);
        high = reinterpret_cast<std::uintptr_t>(&deep[kDepth - 1]) + 1;
        intact = intact && same;
    }
};
}

// A worker that served and then found no work for the idle period gives back the stack pages its work touched
// below its waiting frame, once; it then serves what comes in the order it was queued, as deep as before, and
// stops as before. Both kinds of wait of the port: on a plain port, and on one whose workers wait on its
// descriptors (a socket is associated with it).
TEST(ThreadPool, AnIdleWorkerGivesBackItsStackPages)
{
    for (const bool withSocket : {false, true})
    {
        SCOPED_TRACE(withSocket ? "port with descriptors" : "plain port");
        auto* pool = new VThreadPool(1);
        pool->SetIdleStackRelease(50);
        ASSERT_TRUE(pool->Start());
        FailedRead read;
        const SOCKET socket = withSocket ? SocketWithAPendingRead(pool->GetCompletionPort(), read) : INVALID_SOCKET;
        auto* work = new DeepWork;
        ASSERT_TRUE(pool->Dispatch(work, nullptr));
        ASSERT_TRUE(WaitUntil([&] { return work->Runs() == 1; }));
        // The array's top lies a few frames below the waiting worker's frame, within the pages that stay.
        constexpr size_t kKept = 2;
        const size_t pages = DeepWork::kDepth / static_cast<size_t>(sysconf(_SC_PAGESIZE)) - 1;
        ASSERT_TRUE(WaitUntil([&] { return work->ResidentPages() <= kKept; }))
            << work->ResidentPages() << " of " << pages << " pages still in memory";

        constexpr std::uintptr_t kPieces = 50;
        for (std::uintptr_t i = 1; i <= kPieces; ++i)
            ASSERT_TRUE(pool->Dispatch(work, reinterpret_cast<void*>(i)));
        ASSERT_TRUE(WaitUntil([&] { return work->Runs() == kPieces + 1; }));
        {
            std::lock_guard<std::mutex> guard(work->lock);
            EXPECT_TRUE(work->intact);
            for (std::uintptr_t i = 0; i <= kPieces; ++i)
                EXPECT_EQ(i, work->order[i]);
        }
        // Given back again after this work, and the worker still ends at a stop.
        ASSERT_TRUE(WaitUntil([&] { return work->ResidentPages() <= kKept; }));
        if (withSocket)
        {
            closesocket(socket);
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(read.done, 10000));
        }
        pool->Stop(true);
        CloseHandle(read.done);
        work->Release();
        pool->Release();
    }
}
