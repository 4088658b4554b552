#include "TestHooks.h"

#include "IO/IInternetAddress.h"
#include "IO/InterfaceIds.h"
#include "IO/VBasicBuffer.h"
#include "IO/VListenSocket.h"
#include "IO/VThrottleSocket.h"
#include "IO/VTimerQueue.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Takes every accepted connection and reads it to the end, counting the bytes.
class Drain : public VUnknown<IListenSocketSink>
{
public:
    class Connection : public VUnknown<ISocketSink>
    {
    public:
        // The connection may outlive the test's hold on its owner: a read can still be under way when the test ends.
        Connection(Drain* owner, ISocket* socket) : m_owner(owner), m_socket(socket)
        {
            m_owner->AddRef();
            m_socket->AddRef();
            m_socket->SetSink(this);
            auto* buffer = new VBasicBuffer(65536, false);
            m_socket->Read(nullptr, buffer);
            buffer->Release();
        }
        ~Connection() override
        {
            m_socket->Release();
            m_owner->Release();
        }
        void OnRead(void*, DWORD error, IBuffer* buffer) override
        {
            if (error != 0 || buffer->GetLength() == 0)
            {
                m_socket->Close();
                m_socket->SetSink(nullptr);
                return;
            }
            m_owner->received += buffer->GetLength();
            m_socket->Read(nullptr, buffer);
        }
        void OnWrite(void*, DWORD, IBuffer*, DWORD) override {}
        void OnReadOOB(void*, DWORD, IBuffer*) override {}
        void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}
        void OnConnect(void*, DWORD) override {}

    private:
        Drain* m_owner;
        ISocket* m_socket;
    };

    void OnAccept(void*, DWORD error, ISocket* accepted, IInternetAddress*, IInternetAddress*) override
    {
        if (error == 0)
            (new Connection(this, accepted))->Release();
    }
    std::atomic<size_t> received {0};
};

class ClientSink : public VUnknown<ISocketSink>
{
public:
    void OnRead(void*, DWORD error, IBuffer* buffer) override
    {
        std::lock_guard<std::mutex> guard(lock);
        reads.push_back(error == 0 ? buffer->GetLength() : 0);
    }
    void OnWrite(void*, DWORD error, IBuffer*, DWORD bytes) override
    {
        std::lock_guard<std::mutex> guard(lock);
        writes.push_back(Clock::now());
        writeErrors += error != 0;
        written += bytes;
    }
    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}
    void OnConnect(void*, DWORD error) override
    {
        connectError = error;
        connected = true;
    }
    size_t Writes()
    {
        std::lock_guard<std::mutex> guard(lock);
        return writes.size();
    }

    std::mutex lock;
    std::vector<Clock::time_point> writes;
    std::vector<DWORD> reads;
    int writeErrors = 0;
    size_t written = 0;
    std::atomic<bool> connected {false};
    std::atomic<DWORD> connectError {0};
};

struct Fixture
{
    Drain* drain = new Drain;
    VListenSocket* listener;
    USHORT port = 0;
    ClientSink* sink = new ClientSink;
    ISocket* socket = nullptr;

    Fixture()
    {
        IInternetAddress* local = CreateInternetAddressFromHost("127.0.0.1", 0);
        listener = new VListenSocket(drain, local);
        local->Release();
        listener->Listen(false);
        IInternetAddress* bound = nullptr;
        if (listener->GetSockName(bound))
        {
            port = bound->GetPort();
            bound->Release();
        }
    }

    // A connected socket behind a throttle of the given limit, counting on the given limiters or on its own.
    void Connect(DWORD limit, VThrottleSocketSink* limiters = nullptr)
    {
        if (limiters != nullptr)
            limiters->AddRef();
        else
            limiters = new VThrottleSocketSink;
        auto* throttle = new VThrottleSocket(limiters, limit);
        limiters->Release();
        socket = CreateCompletionPortSocket();
        throttle->Wrap(socket, sink);
        throttle->Release();
        socket->CreateAndConnect(nullptr, "127.0.0.1", port, nullptr);
    }

    void Write(DWORD size)
    {
        auto* buffer = new VBasicBuffer(size, false);
        buffer->Append(static_cast<const void*>(nullptr), size, 0);
        socket->Write(nullptr, buffer);
        buffer->Release();
    }

    ~Fixture()
    {
        if (socket != nullptr)
        {
            socket->Close();
            socket->SetSink(nullptr);
            socket->Release();
        }
        listener->Close();
        listener->Release();
        drain->Release();
        sink->Release();
    }
};
}

TEST(ThrottleSocket, WritesKeepTheSetRateWithinTenPercent)
{
    auto* queue = new VTimerQueueWin32;
    SetTestTimerQueue(queue);
    {
        Fixture fixture;
        fixture.Connect(32); // 32 KiB/s
        ASSERT_TRUE(WaitUntil([&] { return fixture.sink->connected.load(); }));
        ASSERT_EQ(0u, fixture.sink->connectError.load());
        // A read submitted behind waiting writes reaches the socket at once: the peer never sends, so it is
        // only answered at the close, but it must not hold up anything.
        const int kWrites = 16;
        const DWORD kSize = 4096;
        const auto start = Clock::now();
        for (int i = 0; i < kWrites; ++i)
            fixture.Write(kSize);
        auto* readBuffer = new VBasicBuffer(1024, false);
        fixture.socket->Read(nullptr, readBuffer);
        readBuffer->Release();
        ASSERT_TRUE(WaitUntil([&] { return fixture.sink->Writes() == kWrites; }));
        // The first write opens the window and passes at once; write k passes when (k + 1) x 4096 bytes fit
        // into the elapsed time at 32768 bytes per second: the last one after two seconds.
        const double seconds = std::chrono::duration<double>(fixture.sink->writes.back() - start).count();
        EXPECT_NEAR(2.0, seconds, 0.2);
        EXPECT_LT(fixture.sink->writes.front() - start, std::chrono::milliseconds(100));
        EXPECT_EQ(0, fixture.sink->writeErrors);
        ASSERT_TRUE(WaitUntil([&] { return fixture.drain->received.load() == kWrites * kSize; }));
    }
    SetTestTimerQueue(nullptr);
    queue->Stop();
    queue->Release();
}

TEST(ThrottleSocket, WithoutATimerQueueEverythingPassesAtOnce)
{
    Fixture fixture;
    fixture.Connect(1); // 1 KiB/s, but there is no timer to wait with
    ASSERT_TRUE(WaitUntil([&] { return fixture.sink->connected.load(); }));
    const auto start = Clock::now();
    for (int i = 0; i < 8; ++i)
        fixture.Write(4096);
    ASSERT_TRUE(WaitUntil([&] { return fixture.sink->Writes() == 8; }));
    // Held to 1 KiB/s the 32 KiB would take half a minute; unthrottled they pass in a moment, even on a busy machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(8u * 4096, fixture.sink->written);
}

TEST(ThrottleSocket, CloseDiscardsWaitingWritesWithoutAnswers)
{
    auto* queue = new VTimerQueueWin32;
    SetTestTimerQueue(queue);
    {
        Fixture fixture;
        fixture.Connect(4); // 4096 bytes per second: the second 2048-byte write waits about a second
        ASSERT_TRUE(WaitUntil([&] { return fixture.sink->connected.load(); }));
        for (int i = 0; i < 3; ++i)
            fixture.Write(2048);
        ASSERT_TRUE(WaitUntil([&] { return fixture.sink->Writes() == 1; }));
        fixture.socket->Close();
        // The held writes are discarded when the timer brings their turn: no answer, before or after.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(1u, fixture.sink->Writes());
        EXPECT_EQ(2048u, fixture.drain->received.load());
        // QueryInterface reaches the real socket, which is gone after Close.
        void* face = nullptr;
        EXPECT_EQ(E_NOINTERFACE, fixture.socket->QueryInterface(IID_ISocket, &face));
    }
    SetTestTimerQueue(nullptr);
    queue->Stop();
    queue->Release();
}

// A server that stops its timers while a write waits for its turn lets go of the socket all the same: nothing
// holds it once it is closed, and the write goes without an answer.
TEST(ThrottleSocket, ATimerQueueStoppedWhileAWriteWaitsLetsTheSocketGo)
{
    auto* queue = new VTimerQueueWin32;
    SetTestTimerQueue(queue);
    auto* limiters = new VThrottleSocketSink;
    {
        Fixture fixture;
        fixture.Connect(1, limiters); // 1024 bytes per second: the second write waits two seconds
        ASSERT_TRUE(WaitUntil([&] { return fixture.sink->connected.load(); }));
        fixture.Write(2048);
        fixture.Write(2048);
        ASSERT_TRUE(WaitUntil([&] { return fixture.sink->Writes() == 1; }));
        queue->Stop();
    }
    SetTestTimerQueue(nullptr);
    // The throttle holds the limiters until it goes.
    EXPECT_TRUE(WaitUntil([&] {
        limiters->AddRef();
        return limiters->Release() == 1;
    }));
    limiters->Release();
    queue->Release();
}
