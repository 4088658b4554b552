// Socket engine benchmark: the loopback throughput of one connection through completion-port sockets against
// plain blocking sockets moving the same bytes, and the time to accept and serve many short connections.
#include "BlockingBaseline.h"

#include "Core/VThread.h"
#include "IO/IInternetAddress.h"
#include "IO/ProcessHooks.h"
#include "IO/VBasicBuffer.h"
#include "IO/VCompletionPortSocket.h"
#include "IO/VListenSocket.h"
#include "IO/VThreadPool.h"
#include "Win32/Synch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
// Must be set before any socket is created, since CreateCompletionPortSocket takes the completion
// port from it.
VThreadPool* g_pool = nullptr;

using Clock = std::chrono::steady_clock;

// Reads to the end of the stream with one read outstanding, counting the bytes; or echoes one short exchange.
class Receiver : public VUnknown<ISocketSink>
{
public:
    // Takes its own reference to the socket, matched in the destructor, and issues the first read
    // at once. The buffer made here serves the whole connection: each completion hands it on to
    // the next read or write.
    Receiver(ISocket* socket, size_t block, bool echo) : m_socket(socket), m_echo(echo)
    {
        m_socket->AddRef();
        m_socket->SetSink(this);
        auto* buffer = new VBasicBuffer(static_cast<DWORD>(block), false);
        m_socket->Read(nullptr, buffer);
        buffer->Release();
    }
    ~Receiver() override { m_socket->Release(); }

    void OnRead(void*, DWORD error, IBuffer* buffer) override
    {
        // A read that succeeds with no bytes is the end of the stream. Dropping the sink ends the
        // tie between socket and receiver, so nothing of the object is used after it.
        if (error != 0 || buffer->GetLength() == 0)
        {
            m_socket->Close();
            m_socket->SetSink(nullptr);
            return;
        }
        received += buffer->GetLength();
        // An echo sends back the very buffer just read, and OnWrite issues the next read only when
        // that is done, so the buffer is never in a read and a write together.
        if (m_echo)
            m_socket->Write(nullptr, buffer);
        else
            m_socket->Read(nullptr, buffer);
    }
    void OnWrite(void*, DWORD error, IBuffer* buffer, DWORD) override
    {
        if (error != 0)
        {
            m_socket->Close();
            m_socket->SetSink(nullptr);
            return;
        }
        m_socket->Read(nullptr, buffer);
    }
    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}
    void OnConnect(void*, DWORD) override {}

    // Static because the measuring thread has no pointer to the receiver that OnAccept makes;
    // CompletionPortSeconds zeroes it before each run.
    static inline std::atomic<size_t> received {0};

private:
    ISocket* m_socket;
    bool m_echo;
};

class Server : public VUnknown<IListenSocketSink>
{
public:
    Server(size_t block, bool echo) : m_block(block), m_echo(echo) {}
    void OnAccept(void*, DWORD error, ISocket* accepted, IInternetAddress*, IInternetAddress*) override
    {
        // The creator's reference goes at once: from here the receiver lives by being its socket's
        // sink, until it calls SetSink(nullptr).
        if (error == 0)
            (new Receiver(accepted, m_block, m_echo))->Release();
    }

private:
    size_t m_block;
    bool m_echo;
};

// Sends total bytes in blocks with a few writes outstanding.
class Sender : public VUnknown<ISocketSink>
{
public:
    Sender(size_t total, size_t block, int outstanding) : m_total(total), m_block(block), m_outstanding(outstanding)
    {
        m_socket = CreateCompletionPortSocket();
        m_socket->SetSink(this);
    }
    ~Sender() override { m_socket->Release(); }
    void Start(USHORT port) { m_socket->CreateAndConnect(nullptr, "127.0.0.1", port, nullptr); }
    void OnConnect(void*, DWORD error) override
    {
        if (error != 0)
        {
            std::fprintf(stderr, "connect failed: %u\n", error);
            std::exit(1);
        }
        // Each buffer starts a chain of its own: SendNext writes it, and OnWrite passes it to
        // SendNext again. So m_outstanding writes are in flight without further allocation.
        for (int i = 0; i < m_outstanding; ++i)
        {
            auto* buffer = new VBasicBuffer(static_cast<DWORD>(m_block), false);
            buffer->Append(static_cast<const void*>(nullptr), static_cast<DWORD>(m_block), 0);
            SendNext(buffer);
            buffer->Release();
        }
    }
    void OnWrite(void*, DWORD error, IBuffer* buffer, DWORD) override
    {
        if (error == 0)
            SendNext(buffer);
    }
    void OnRead(void*, DWORD, IBuffer*) override {}
    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}
    void Close()
    {
        m_socket->Close();
        m_socket->SetSink(nullptr);
    }

private:
    // Claims the next block by advancing m_issued atomically, as completions may run on several
    // pool threads at once. With 1 MiB in 256 KiB blocks and four buffers, the first four calls
    // get offsets 0, 256, 512 and 768 KiB; the next four find nothing left and retire their
    // buffers.
    void SendNext(IBuffer* buffer)
    {
        const size_t offset = m_issued.fetch_add(m_block);
        if (offset >= m_total)
        {
            // A buffer retires only when it has no write in flight, so the last one to retire
            // knows that all data was written and can end the stream.
            if (m_finished.fetch_add(1) + 1 == m_outstanding)
                m_socket->Shutdown(SD_SEND);
            return;
        }
        buffer->SetLength(static_cast<DWORD>(std::min(m_block, m_total - offset)));
        m_socket->Write(nullptr, buffer);
    }

    ISocket* m_socket;
    size_t m_total;
    size_t m_block;
    int m_outstanding;
    std::atomic<size_t> m_issued {0};
    std::atomic<int> m_finished {0};
};

// Listens on a loopback port the system picks (port 0) and returns that port through the pointer.
// The caller closes and releases the listener; a failure ends the program.
VListenSocket* Listen(IListenSocketSink* server, USHORT* port)
{
    IInternetAddress* local = CreateInternetAddressFromHost("127.0.0.1", 0);
    auto* listener = new VListenSocket(server, local);
    local->Release();
    if (!listener->Listen(false))
    {
        std::fprintf(stderr, "listen failed: %u\n", GetLastError());
        std::exit(1);
    }
    IInternetAddress* bound = nullptr;
    listener->GetSockName(bound);
    *port = bound->GetPort();
    bound->Release();
    return listener;
}

// Runs one transfer with four writes outstanding. The clock starts before the connect and stops
// when the receiver has counted total bytes, not when the sender has issued them; the polling can
// add about one sleep of 200 microseconds.
double CompletionPortSeconds(size_t total, size_t block)
{
    Receiver::received = 0;
    auto* server = new Server(block, false);
    USHORT port;
    VListenSocket* listener = Listen(server, &port);
    auto* sender = new Sender(total, block, 4);
    const auto start = Clock::now();
    sender->Start(port);
    while (Receiver::received.load() < total)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender->Close();
    sender->Release();
    listener->Close();
    listener->Release();
    server->Release();
    return seconds;
}

// Connects, sends a short request, waits for its echo, and closes; many of them at once.
class ShortClient : public VUnknown<ISocketSink>
{
public:
    ShortClient()
    {
        m_socket = CreateCompletionPortSocket();
        m_socket->SetSink(this);
    }
    ~ShortClient() override { m_socket->Release(); }
    void Start(USHORT port) { m_socket->CreateAndConnect(nullptr, "127.0.0.1", port, nullptr); }
    void OnConnect(void*, DWORD error) override
    {
        if (error != 0)
        {
            Finish(false);
            return;
        }
        auto* request = new VBasicBuffer(64, false);
        request->Append("HELLO");
        // The read for the reply is issued without waiting for the write to complete, so OnWrite
        // has nothing to do.
        m_socket->Write(nullptr, request);
        request->Release();
        auto* reply = new VBasicBuffer(64, false);
        m_socket->Read(nullptr, reply);
        reply->Release();
    }
    // The one read must bring all five bytes of HELLO; an error, an early end or a shorter reply
    // counts as failed.
    void OnRead(void*, DWORD error, IBuffer* buffer) override { Finish(error == 0 && buffer->GetLength() == 5); }
    void OnWrite(void*, DWORD, IBuffer*, DWORD) override {}
    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}

    static inline std::atomic<int> served {0};
    static inline std::atomic<int> failed {0};

private:
    // Reached once per client, from a failed connect or from its single read. The counters are
    // static, so raising one after the sink is dropped touches nothing of the object.
    void Finish(bool ok)
    {
        m_socket->Close();
        m_socket->SetSink(nullptr);
        (ok ? served : failed)++;
    }
    ISocket* m_socket;
};

// Relies on served and failed being zero on entry, as they are for main's single call.
double ShortConnectionsSeconds(int count, int concurrency)
{
    auto* server = new Server(64, true);
    USHORT port;
    VListenSocket* listener = Listen(server, &port);
    const auto start = Clock::now();
    int started = 0;
    while (ShortClient::served + ShortClient::failed < count)
    {
        // Tops up the connections in progress. With a concurrency of 64, the first pass starts 64;
        // once 10 have finished, 64 - 10 = 54 are open and 10 more start. Failures count as
        // finished, so they free their place too.
        while (started < count && started - (ShortClient::served + ShortClient::failed) < concurrency)
        {
            auto* client = new ShortClient;
            client->Start(port);
            client->Release();
            ++started;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    listener->Close();
    listener->Release();
    server->Release();
    return seconds;
}
}

IThread* CreateThreadObject()
{
    return new VThread;
}

// The caller owns the returned reference; Sender and ShortClient give it up in their destructors.
ISocket* CreateCompletionPortSocket()
{
    return new VCompletionPortSocket(g_pool->GetCompletionPort());
}

// No resolver is provided, as the benchmark connects only to the literal address 127.0.0.1.
IHostnameResolver* GetHostnameResolver()
{
    return nullptr;
}

ITimerQueue* GetProcessTimerQueue()
{
    return nullptr;
}

int main(int argc, char** argv)
{
    const size_t megabytes = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 2048;
    const size_t total = megabytes << 20;
    const size_t block = 256 * 1024;
    // hardware_concurrency may return 0 when the count is unknown; the floor of 8 covers that and
    // small machines. 16 hardware threads give 32 workers.
    const DWORD workers = std::max(2u * std::thread::hardware_concurrency(), 8u);
    g_pool = new VThreadPool(workers);
    if (!g_pool->Start())
        return 1;

    // Each side three times; the best run of each counts, as the loopback is shared with the machine.
    double ours = 1e9, plain = 1e9;
    for (int run = 0; run < 3; ++run)
    {
        plain = std::min(plain, BlockingLoopbackSeconds(total, block));
        ours = std::min(ours, CompletionPortSeconds(total, block));
    }
    const double mib = static_cast<double>(total) / (1 << 20);
    std::printf("one connection, %zu MiB in %zu KiB blocks:\n", megabytes, block / 1024);
    std::printf("  blocking sockets       %8.0f MiB/s\n", mib / plain);
    std::printf("  completion-port socket %8.0f MiB/s\n", mib / ours);
    // Both are seconds for the same bytes, so plain over ours is the ratio of throughputs: 1 s
    // against 2 s prints 0.50, half the speed of blocking sockets.
    std::printf("  ratio                  %8.2f\n", plain / ours);

    const int connections = 2000;
    const double shortSeconds = ShortConnectionsSeconds(connections, 64);
    std::printf("%d short connections (accept, 5-byte echo, close), 64 at a time: %.3f s, %.0f per second, %d "
                "failed\n",
                connections, shortSeconds, connections / shortSeconds, ShortClient::failed.load());
    g_pool->Stop(true);
    g_pool->Release();
    return 0;
}
