#include "TestHooks.h"

#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"
#include "IO/SocketErrors.h"
#include "IO/VBasicBuffer.h"
#include "IO/VCompletionPortSocket.h"
#include "IO/VHostnameResolver.h"
#include "IO/VListenSocket.h"
#include "IO/VReportMessageParams.h"
#include "IO/VTimerQueue.h"
#include "SocketsMessages.h"
#include "Win32/Synch.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
BYTE Pattern(int client, size_t offset)
{
    return static_cast<BYTE>(client * 7 + offset * 13 + (offset >> 8));
}

// Echoes everything back on the buffer it arrived in, one read at a time, and closes at the peer's end.
class EchoConnection : public VUnknown<ISocketSink>
{
public:
    explicit EchoConnection(ISocket* socket) : m_socket(socket)
    {
        m_socket->AddRef();
        m_socket->SetSink(this);
        auto* buffer = new VBasicBuffer(16384, false);
        m_socket->Read(nullptr, buffer);
        buffer->Release();
    }
    void OnRead(void*, DWORD error, IBuffer* buffer) override
    {
        if (error != 0 || buffer->GetLength() == 0)
            Finish();
        else
            m_socket->Write(nullptr, buffer);
    }
    void OnWrite(void*, DWORD error, IBuffer* buffer, DWORD) override
    {
        if (error != 0)
            Finish();
        else
            m_socket->Read(nullptr, buffer);
    }
    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}
    void OnConnect(void*, DWORD) override {}
    ~EchoConnection() override { m_socket->Release(); }

private:
    void Finish()
    {
        m_socket->Close();
        m_socket->SetSink(nullptr); // the socket held this connection; the reference it drops may be the last
    }

    ISocket* m_socket;
};

class EchoServer : public VUnknown<IListenSocketSink>
{
public:
    void OnAccept(void*, DWORD error, ISocket* accepted, IInternetAddress* local, IInternetAddress* remote) override
    {
        if (error != 0)
        {
            ++failedAccepts;
            return;
        }
        if (local == nullptr || remote == nullptr || !remote->IsLoopback())
            ++badAddresses;
        ++accepted_;
        auto* connection = new EchoConnection(accepted);
        connection->Release(); // kept alive by its socket
    }
    std::atomic<int> accepted_ {0};
    std::atomic<int> failedAccepts {0};
    std::atomic<int> badAddresses {0};
};

// Sends its pattern with several writes outstanding and checks every byte that comes back.
class EchoClient : public VUnknown<ISocketSink>
{
public:
    EchoClient(int id, size_t total, size_t block) : m_id(id), m_total(total), m_block(block)
    {
        m_socket = CreateCompletionPortSocket();
        m_socket->SetSink(this);
    }
    ~EchoClient() override { m_socket->Release(); }

    void Start(USHORT port) { m_socket->CreateAndConnect(nullptr, "127.0.0.1", port, nullptr); }

    void OnConnect(void*, DWORD error) override
    {
        if (error != 0)
        {
            failure = error;
            Finish();
            return;
        }
        // One read at a time: answers of several outstanding reads may be handled on different workers in
        // any order, so only the writes are several at once.
        auto* readBuffer = new VBasicBuffer(8192, false);
        m_socket->Read(nullptr, readBuffer);
        readBuffer->Release();
        for (size_t offset = 0; offset < m_total; offset += m_block)
        {
            const size_t size = std::min(m_block, m_total - offset);
            auto* buffer = new VBasicBuffer(static_cast<DWORD>(size), false);
            BYTE* data = buffer->Append(static_cast<const void*>(nullptr), static_cast<DWORD>(size), 0);
            for (size_t i = 0; i < size; ++i)
                data[i] = Pattern(m_id, offset + i);
            m_socket->Write(nullptr, buffer);
            buffer->Release();
        }
    }
    void OnRead(void*, DWORD error, IBuffer* buffer) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (done)
            return;
        if (error != 0 || buffer->GetLength() == 0)
        {
            failure = error != 0 ? error : 1;
            Finish();
            return;
        }
        for (DWORD i = 0; i < buffer->GetLength(); ++i)
            if (buffer->GetData()[i] != Pattern(m_id, m_received + i))
            {
                failure = 2;
                Finish();
                return;
            }
        m_received += buffer->GetLength();
        if (m_received == m_total)
            Finish();
        else
            m_socket->Read(nullptr, buffer);
    }
    void OnWrite(void*, DWORD error, IBuffer* buffer, DWORD bytes) override
    {
        if (error != 0 || bytes != buffer->GetLength())
            writeFailure = error != 0 ? error : 3;
    }
    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}

    std::atomic<bool> done {false};
    std::atomic<DWORD> failure {0};
    std::atomic<DWORD> writeFailure {0};

private:
    void Finish()
    {
        done = true;
        m_socket->Close();
        m_socket->SetSink(nullptr); // the socket's reference on this client goes with it
    }

    int m_id;
    size_t m_total;
    size_t m_block;
    size_t m_received = 0;
    std::mutex m_lock;
    ISocket* m_socket;
};

// Records the answers a socket gives, with the thread they came on.
class RecordingSink : public VUnknown<ISocketSink>
{
public:
    struct Answer
    {
        char kind;
        DWORD error;
        DWORD length;
        DWORD thread;
    };
    void OnRead(void*, DWORD error, IBuffer* buffer) override { Add('r', error, buffer->GetLength()); }
    void OnWrite(void*, DWORD error, IBuffer*, DWORD bytes) override { Add('w', error, bytes); }
    void OnReadOOB(void*, DWORD error, IBuffer* buffer) override { Add('o', error, buffer->GetLength()); }
    void OnWriteOOB(void*, DWORD error, IBuffer*, DWORD bytes) override { Add('p', error, bytes); }
    void OnConnect(void*, DWORD error) override { Add('c', error, 0); }

    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return answers.size();
    }
    Answer At(size_t i)
    {
        std::lock_guard<std::mutex> guard(lock);
        return answers.at(i);
    }

    std::mutex lock;
    std::vector<Answer> answers;

private:
    void Add(char kind, DWORD error, DWORD length)
    {
        std::lock_guard<std::mutex> guard(lock);
        answers.push_back(Answer {kind, error, length, GetCurrentThreadId()});
    }
};

// A listener on a loopback address with a port of its own.
struct Listener
{
    EchoServer* server = new EchoServer;
    VListenSocket* socket = nullptr;
    USHORT port = 0;

    explicit Listener(const char* address = "127.0.0.1", USHORT wanted = 0)
    {
        IInternetAddress* local = CreateInternetAddressFromHost(address, wanted);
        socket = new VListenSocket(server, local);
        local->Release();
        if (socket->Listen(true))
        {
            IInternetAddress* bound = nullptr;
            if (socket->GetSockName(bound))
            {
                port = bound->GetPort();
                bound->Release();
            }
        }
    }
    ~Listener()
    {
        socket->Close();
        socket->Release();
        server->Release();
    }
};

// Answers every lookup with a message of its choice, on its own thread, as a resolver would.
class ScriptedResolver : public VUnknown<IHostnameResolver>
{
public:
    explicit ScriptedResolver(DWORD messageId) : m_messageId(messageId) {}
    void Resolve(IHostnameResolverSink* sink, void* context, const char*, USHORT, int, int) override
    {
        sink->AddRef();
        std::thread([this, sink, context] {
            auto* error = new VReportMessageParams(m_messageId);
            IHostnameResolverSink::Result empty;
            sink->OnHostname(context, error, empty);
            error->Release();
            sink->Release();
        }).detach();
    }
    void ResolveNoOp(IHostnameResolverSink*, void*, const char*, USHORT, int, int) override {}
    void ReverseResolve(IHostnameResolverSink*, void*, IInternetAddress*, int) override {}

private:
    DWORD m_messageId;
};

class LookupSink : public VUnknown<IHostnameResolverSink>
{
public:
    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override
    {
        std::lock_guard<std::mutex> guard(lock);
        contexts.push_back(context);
        ids.push_back(error != nullptr ? error->GetMessageId() : 0);
        addresses.push_back(result.addresses.GetCount());
        name = result.name;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ids.size();
    }
    std::mutex lock;
    std::vector<void*> contexts;
    std::vector<DWORD> ids;
    std::vector<size_t> addresses;
    VString name;
};
}

TEST(CompletionPortSocket, EchoServerServesTwoHundredClientsEveryByteChecked)
{
    Listener listener;
    ASSERT_NE(0, listener.port);
    const int kClients = 200;
    std::vector<EchoClient*> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(new EchoClient(i, 96 * 1024 + static_cast<size_t>(i) * 37, 8192));
    for (EchoClient* client : clients)
        client->Start(listener.port);
    ASSERT_TRUE(WaitUntil([&] {
        for (EchoClient* client : clients)
            if (!client->done)
                return false;
        return true;
    }));
    for (int i = 0; i < kClients; ++i)
    {
        EXPECT_EQ(0u, clients[i]->failure.load()) << "client " << i;
        EXPECT_EQ(0u, clients[i]->writeFailure.load()) << "client " << i;
        clients[i]->Release();
    }
    EXPECT_EQ(kClients, listener.server->accepted_.load());
    EXPECT_EQ(0, listener.server->badAddresses.load());
}

TEST(CompletionPortSocket, AnswersComeOnPoolThreadsAfterCloseAndPeerClose)
{
    Listener listener;
    auto* sink = new RecordingSink;
    ISocket* client = CreateCompletionPortSocket();
    client->SetSink(sink);
    client->CreateAndConnect(nullptr, "127.0.0.1", listener.port, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 1; }));
    EXPECT_EQ('c', sink->At(0).kind);
    EXPECT_EQ(0u, sink->At(0).error);

    // The echo server closes when this side shuts down its sending half: the read sees the orderly close.
    auto* buffer = new VBasicBuffer(64, false);
    client->Read(nullptr, buffer);
    EXPECT_EQ(0u, client->Shutdown(SD_SEND));
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 2; }));
    EXPECT_EQ('r', sink->At(1).kind);
    EXPECT_EQ(0u, sink->At(1).error);
    EXPECT_EQ(0u, sink->At(1).length);

    // Reads outstanding at Close end with the abort error; a read after Close is answered, never inside Read.
    ISocket* second = CreateCompletionPortSocket();
    auto* secondSink = new RecordingSink;
    second->SetSink(secondSink);
    second->CreateAndConnect(nullptr, "127.0.0.1", listener.port, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return secondSink->Count() == 1; }));
    second->Read(nullptr, buffer);
    second->Read(nullptr, buffer);
    second->Close();
    const DWORD self = GetCurrentThreadId();
    second->Read(nullptr, buffer);
    ASSERT_TRUE(WaitUntil([&] { return secondSink->Count() == 4; }));
    // The three answers come on pool threads, in no promised order among them.
    std::multiset<DWORD> errors;
    for (size_t i = 1; i < 4; ++i)
    {
        const RecordingSink::Answer answer = secondSink->At(i);
        EXPECT_EQ('r', answer.kind);
        EXPECT_NE(self, answer.thread);
        errors.insert(answer.error);
    }
    const std::multiset<DWORD> expected = {static_cast<DWORD>(ERROR_OPERATION_ABORTED),
                                           static_cast<DWORD>(ERROR_OPERATION_ABORTED),
                                           static_cast<DWORD>(WSAENOTSOCK)};
    EXPECT_EQ(expected, errors);
    buffer->Release();
    for (ISocket* s : {client, second})
    {
        s->Close();
        s->SetSink(nullptr);
        s->Release();
    }
    sink->Release();
    secondSink->Release();
}

TEST(CompletionPortSocket, ConnectErrorsAndNameLookups)
{
    // Nothing listens on a port just given back: refused.
    USHORT freePort;
    {
        Listener probe;
        freePort = probe.port;
    }
    auto* sink = new RecordingSink;
    ISocket* refused = CreateCompletionPortSocket();
    refused->SetSink(sink);
    refused->CreateAndConnect(nullptr, "127.0.0.1", freePort, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 1; }));
    EXPECT_EQ(static_cast<DWORD>(WSAECONNREFUSED), sink->At(0).error);
    refused->SetSink(nullptr);
    refused->Release();

    // By name through the threaded resolver: the lookup's own answer comes first, then the connect's.
    Listener v4("127.0.0.1");
    Listener v6("::1", v4.port);
    ASSERT_NE(0, v6.port);
    auto* resolver = new VThreadedHostnameResolver(&TestIoPool());
    SetTestHostnameResolver(resolver);
    auto* lookups = new LookupSink;
    auto* named = new RecordingSink;
    ISocket* byName = CreateCompletionPortSocket();
    byName->SetSink(named);
    int marker = 0;
    byName->CreateAndConnect(&marker, "localhost", v4.port, lookups);
    ASSERT_TRUE(WaitUntil([&] { return named->Count() == 1; }));
    ASSERT_EQ(1u, lookups->Count());
    EXPECT_EQ(&marker, lookups->contexts[0]);
    EXPECT_EQ(0u, lookups->ids[0]);
    EXPECT_GT(lookups->addresses[0], 0u);
    EXPECT_EQ(0u, named->At(0).error);

    // A numeric host never asks the resolver.
    ISocket* byNumber = CreateCompletionPortSocket();
    auto* numbered = new RecordingSink;
    byNumber->SetSink(numbered);
    byNumber->CreateAndConnect(nullptr, "::1", v6.port, lookups);
    ASSERT_TRUE(WaitUntil([&] { return numbered->Count() == 1; }));
    EXPECT_EQ(0u, numbered->At(0).error);
    EXPECT_EQ(1u, lookups->Count());

    // A name the resolver does not know: the lookup's message, then the connect's 11001.
    auto* unknown = new ScriptedResolver(MSG_HOST_NOT_FOUND);
    SetTestHostnameResolver(unknown);
    ISocket* lost = CreateCompletionPortSocket();
    auto* lostSink = new RecordingSink;
    lost->SetSink(lostSink);
    lost->CreateAndConnect(nullptr, "no-such-host", 22, lookups);
    ASSERT_TRUE(WaitUntil([&] { return lostSink->Count() == 1; }));
    ASSERT_EQ(2u, lookups->Count());
    EXPECT_EQ(static_cast<DWORD>(MSG_HOST_NOT_FOUND), lookups->ids[1]);
    EXPECT_EQ(static_cast<DWORD>(WSAHOST_NOT_FOUND), lostSink->At(0).error);
    SetTestHostnameResolver(nullptr);

    for (ISocket* s : {byName, byNumber, lost})
    {
        s->Close();
        s->SetSink(nullptr);
        s->Release();
    }
    for (RecordingSink* s : {named, numbered, lostSink, sink})
        s->Release();
    lookups->Release();
    unknown->Release();
    resolver->Release();
}

TEST(ListenSocket, ListenTwiceOnOneAddressFailsAndCloseAnswersOutstandingAccepts)
{
    Listener first;
    ASSERT_NE(0, first.port);
    auto* server = new EchoServer;
    IInternetAddress* same = CreateInternetAddressFromHost("127.0.0.1", first.port);
    auto* second = new VListenSocket(server, same);
    EXPECT_FALSE(second->Listen(true));
    EXPECT_EQ(static_cast<DWORD>(WSAEADDRINUSE), GetLastError());
    second->Release();
    same->Release();

    // Close with 32 accepts outstanding: none reaches the receiver, none is issued again, and a connection
    // attempt afterwards is refused.
    const USHORT port = first.port;
    first.socket->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, first.server->accepted_.load());
    EXPECT_EQ(0, first.server->failedAccepts.load());
    auto* sink = new RecordingSink;
    ISocket* client = CreateCompletionPortSocket();
    client->SetSink(sink);
    client->CreateAndConnect(nullptr, "127.0.0.1", port, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 1; }));
    EXPECT_EQ(static_cast<DWORD>(WSAECONNREFUSED), sink->At(0).error);
    client->SetSink(nullptr);
    client->Release();
    sink->Release();
    server->Release();
}

// The program's timer queue, counting the timers added to it.
class CountingTimerQueue : public VUnknown<ITimerQueue>
{
public:
    IUnknown* AddTimerSeconds(DWORD seconds, ITimer* sink, void* context) override
    {
        ++added;
        return m_queue->AddTimerSeconds(seconds, sink, context);
    }
    IUnknown* AddTimer(LONG64 due, ITimer* sink, void* context) override
    {
        ++added;
        return m_queue->AddTimer(due, sink, context);
    }
    void ResetTimerSeconds(IUnknown* entry, DWORD seconds) override { m_queue->ResetTimerSeconds(entry, seconds); }
    void ResetTimer(IUnknown* entry, LONG64 due) override { m_queue->ResetTimer(entry, due); }
    void CancelTimer(IUnknown** entry) override { m_queue->CancelTimer(entry); }
    void Stop() override { m_queue->Stop(); }
    LONG64 GetTime() override { return m_queue->GetTime(); }
    ~CountingTimerQueue() override
    {
        m_queue->Stop();
        m_queue->Release();
    }

    std::atomic<int> added {0};

private:
    VTimerQueueWin32* m_queue = new VTimerQueueWin32;
};

// A client socket made while descriptors are still to be had; it connects later without needing one.
ISocket* PreparedClient(RecordingSink* sink)
{
    ISocket* client = CreateCompletionPortSocket();
    client->SetSink(sink);
    IInternetAddress* any = CreateInternetAddressFromHost("127.0.0.1", 0);
    EXPECT_EQ(0u, client->Create(any));
    any->Release();
    return client;
}

// The whole run happens in a child process of its own, whose descriptor limit it lowers: the child prints what
// went wrong and exits with 1, or exits with 0.
void ListenerOutlivesDescriptorExhaustion()
{
    auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::fflush(stderr);
        _exit(1);
    };
    auto* queue = new CountingTimerQueue;
    SetTestTimerQueue(queue);
    Listener listener;
    if (listener.port == 0)
        fail("no listener");
    auto* sink = new RecordingSink;
    ISocket* first = PreparedClient(sink);
    ISocket* second = PreparedClient(sink);
    IInternetAddress* server = CreateInternetAddressFromHost("127.0.0.1", listener.port);

    // The lowest free descriptor becomes the limit: no accept can get a descriptor for its connection.
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest);
    const rlimit exhausted {static_cast<rlim_t>(lowest), limit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &exhausted);
    first->Connect(nullptr, server);
    if (!WaitUntil([&] { return listener.server->failedAccepts.load() >= 1 && queue->added.load() >= 1; }))
        fail("no failed accept was re-armed through the timer queue");
    // The failures come at the back-off's pace, not as a busy loop of immediate retries.
    const int before = listener.server->failedAccepts.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (listener.server->failedAccepts.load() - before > 32 * 12)
        fail("failed accepts were re-armed without a pause");

    // With descriptors again, the re-armed accepts take the waiting connection (unless a descriptor that a
    // failed accept gave back took it meanwhile) and the next one.
    setrlimit(RLIMIT_NOFILE, &limit);
    if (!WaitUntil([&] { return listener.server->accepted_.load() == 1; }))
        fail("the waiting connection was not accepted once descriptors were back");
    second->Connect(nullptr, server);
    if (!WaitUntil([&] { return listener.server->accepted_.load() == 2; }))
        fail("the listener took no new connection after the shortage");
    std::fflush(stderr);
    _exit(0);
}

TEST(ListenSocket, FailedAcceptsAreReArmedAfterABackOffThroughTheTimerQueue)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker tests memory through a pipe of its own before each virtual call: without
    // descriptors it takes every object for a broken one.
    GTEST_SKIP() << "needs the descriptors that the sanitizers' own checks take";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ListenerOutlivesDescriptorExhaustion(), ::testing::ExitedWithCode(0), "");
}

TEST(ListenSocket, AConnectionResetBeforeItsAcceptIsAnsweredAsGone)
{
    class AcceptRecorder : public VUnknown<IListenSocketSink>
    {
    public:
        void OnAccept(void*, DWORD error, ISocket*, IInternetAddress* local, IInternetAddress* remote) override
        {
            answered = true;
            lastError = error;
            withAddresses = local != nullptr || remote != nullptr;
        }
        std::atomic<bool> answered {false};
        std::atomic<DWORD> lastError {0};
        std::atomic<bool> withAddresses {false};
    };
    auto* recorder = new AcceptRecorder;
    ISocket* listening = CreateCompletionPortSocket();
    listening->SetAcceptSink(recorder);
    IInternetAddress* local = CreateInternetAddressFromHost("127.0.0.1", 0);
    ASSERT_EQ(0u, listening->Create(local));
    ASSERT_EQ(0u, listening->Bind(nullptr, local));
    ASSERT_EQ(0u, listening->Listen(4));
    local->Release();
    IInternetAddress* bound = nullptr;
    ASSERT_EQ(0u, listening->GetSockName(bound));

    // The client connects, then resets the connection while it still waits in the backlog.
    auto* sink = new RecordingSink;
    ISocket* client = PreparedClient(sink);
    client->Connect(nullptr, bound);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count() == 1; }));
    ASSERT_EQ(0u, sink->At(0).error);
    const USHORT abortive[2] = {1, 0};
    ASSERT_EQ(0u, client->SetSockOpt(SO_LINGER, abortive, sizeof abortive, SOL_SOCKET));
    client->Close();

    listening->Accept(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return recorder->answered.load(); }));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NETNAME_DELETED), recorder->lastError.load());
    EXPECT_FALSE(recorder->withAddresses.load());

    listening->Close();
    listening->SetAcceptSink(nullptr);
    listening->Release();
    bound->Release();
    client->SetSink(nullptr);
    client->Release();
    sink->Release();
    recorder->Release();
}

TEST(ListenSocket, BothWildcardsListenOnOnePort)
{
    Listener v4("0.0.0.0");
    ASSERT_NE(0, v4.port);
    Listener v6("::", v4.port);
    EXPECT_EQ(v4.port, v6.port);
}

TEST(SocketErrors, MessagesForErrorValuesAndBack)
{
    struct Case
    {
        DWORD error;
        DWORD id;
    };
    const Case cases[] = {
        {0, 0},
        {5, 5},
        {MSG_ADDRESS_TYPE_NOT_SUPPORTED, MSG_ADDRESS_TYPE_NOT_SUPPORTED},
        {1225, MSG_SOCKET_REFUSED},
        {10061, MSG_SOCKET_REFUSED},
        {10051, MSG_NETWORK_UNREACHABLE},
        {10065, MSG_HOST_UNREACHABLE},
        {10054, MSG_SOCKET_RESET},
        {11001, MSG_HOST_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        VReportMessageParams message;
        VGetSocketErrorMessage(message, c.error, "C:\\src\\Socket.cpp", 12);
        EXPECT_EQ(c.id, message.GetMessageId()) << c.error;
    }
    VReportMessageParams unexpected;
    VGetSocketErrorMessage(unexpected, WSAEWOULDBLOCK, "C:\\src\\Socket.cpp", 12);
    EXPECT_EQ(static_cast<DWORD>(MSG_SOCKET_UNEXPECTED_ERROR), unexpected.GetMessageId());
    EXPECT_EQ(std::u16string(u"Unexpected socket error: 10035\r\nFilename: Socket.cpp \r\nLine number: 12\r\n"),
              std::u16string(unexpected.GetText()));
    VReportMessageParams refused;
    VGetSocketErrorMessage(refused, 10061, "x", 1);
    EXPECT_EQ(std::u16string(u"The remote system refused the connection.\r\n"), std::u16string(refused.GetText()));

    struct Reverse
    {
        DWORD id;
        DWORD error;
    };
    const Reverse reverse[] = {
        {MSG_SOCKET_REFUSED, 10061},
        {MSG_HOST_SYSTEM_ERROR, 11001},
        {MSG_HOST_NOT_FOUND, 11001},
        {MSG_HOST_TRY_AGAIN, 11002},
        {MSG_SOCKET_NO_MEMORY, 8},
        {MSG_NETWORK_DOWN, 10050},
    };
    for (const Reverse& r : reverse)
    {
        VReportMessageParams message(r.id);
        EXPECT_EQ(r.error, SocketErrorFromMessage(&message)) << std::hex << r.id;
    }
    // The system's unreachable errors reach sockets as these Winsock numbers.
    EXPECT_EQ(static_cast<DWORD>(WSAENETUNREACH), Win32ErrorFromErrno(ENETUNREACH, ErrnoContext::Socket));
    EXPECT_EQ(static_cast<DWORD>(WSAEHOSTUNREACH), Win32ErrorFromErrno(EHOSTUNREACH, ErrnoContext::Socket));
}
