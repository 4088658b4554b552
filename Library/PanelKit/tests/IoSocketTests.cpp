/*
 * Tests the asynchronous socket over real loopback connections, with sinks that record each answer
 * instead of acting on it. A test starts a call, runs the Qt event loop through Pump until the
 * expected answer is recorded, and then checks its error code and byte count. Connection supplies
 * a listener on a free port and a client, and Establish joins them and gives the accepted socket
 * its own sink. Sockets, buffers and addresses are reference counted and released by hand, while
 * the sinks are plain objects that must outlive the sockets using them.
 */
#include "GuiTest.h"
#include "IO/IInternetAddress.h"
#include "IO/InterfaceIds.h"
#include "IO/VBasicBuffer.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/VIoSocket.h"
#include "Win32/Synch.h"
#include "Win32/Winsock.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The error that pending reads and writes get from Close, and that reads get once the end of the
// stream has been reported.
constexpr DWORD kAborted = 995;

// One recorded answer, named after its callback. For a read, bytes is the buffer's length and data
// a copy of its contents; the other answers leave data empty.
struct Event
{
    std::string what;
    DWORD error;
    DWORD bytes;
    std::string data;
};

// Records every answer; answers as a bind sink only when asked to.
class RecordingSink : public ISocketSink, public IListenSocketSink, public IBindSocketSink
{
public:
    explicit RecordingSink(bool bindSink = false) : m_bindSink(bindSink) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        *object = nullptr;
        if (m_bindSink && iid == IID_IBindSocketSink)
        {
            *object = static_cast<IBindSocketSink*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // Only counts and does not delete, because the sinks are locals or members. A count back at
    // the starting 1 shows that a socket has given up its reference.
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }

    void OnRead(void*, DWORD error, IBuffer* buffer) override
    {
        // Copies the bytes at once, since a test may pass the same buffer to its next read.
        events.push_back({"read", error, buffer->GetLength(),
                          std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetLength())});
        // Stays set once it is true, so a single answer from inside a call is still seen when the
        // test checks later.
        insideCall |= calling;
    }
    void OnWrite(void*, DWORD error, IBuffer*, DWORD bytes) override
    {
        events.push_back({"write", error, bytes, {}});
        insideCall |= calling;
    }
    void OnReadOOB(void*, DWORD error, IBuffer* buffer) override
    {
        events.push_back({"oob", error, buffer->GetLength(), {}});
    }
    void OnWriteOOB(void*, DWORD error, IBuffer*, DWORD bytes) override { events.push_back({"writeoob", error, bytes, {}}); }
    void OnConnect(void*, DWORD error) override { events.push_back({"connect", error, 0, {}}); }
    void OnAccept(void*, DWORD error, ISocket* socket, IInternetAddress* local, IInternetAddress* remote) override
    {
        events.push_back({"accept", error, 0, {}});
        if (socket != nullptr && error == 0)
        {
            // The added reference keeps the socket after the callback returns; whoever takes it
            // from accepted has to release it.
            socket->AddRef();
            accepted.push_back(static_cast<VIoSocket*>(socket));
        }
        acceptedAddresses = local != nullptr && remote != nullptr && local->IsLoopback() && remote->IsLoopback();
        insideCall |= calling;
    }
    void OnBind(void*, DWORD error) override
    {
        events.push_back({"bind", error, 0, {}});
        insideCall |= calling;
    }

    size_t Count(const std::string& what) const
    {
        size_t count = 0;
        for (const Event& event : events)
            count += event.what == what ? 1 : 0;
        return count;
    }

    std::vector<Event> events;
    std::vector<VIoSocket*> accepted;
    bool acceptedAddresses = false;
    // Set around a socket call: a sink called while it is set was called from inside the call.
    bool calling = false;
    bool insideCall = false;
    ULONG references = 1;

private:
    bool m_bindSink;
};

IBuffer* Buffer(DWORD capacity, const std::string& text = {})
{
    auto* buffer = new VBasicBuffer(capacity, false);
    if (!text.empty())
        buffer->Append(text.data(), static_cast<DWORD>(text.size()), 0);
    return buffer;
}

// A TCP address on the loopback interface.
IInternetAddress* Loopback(USHORT port)
{
    IInternetAddress* address = CreateInternetAddressFromHost("127.0.0.1", port);
    address->SetSocketType(SOCK_STREAM);
    address->SetProtocol(IPPROTO_TCP);
    return address;
}

// Runs the event loop until done holds and gives false after 10 seconds. The sockets' answers come
// through that loop, so blocking the thread instead would hold them back.
bool Pump(const std::function<bool()>& done)
{
    return QTest::qWaitFor(done, 10000);
}

// A listening socket on a loopback port and a client connected to it, both accepted and writable.
struct Connection
{
    // Sets up only the listener: Create, Bind and Listen in this order, with Bind answering at
    // once because no bind sink is set. Binding port 0 lets the system choose, so GetSockName has
    // to tell the port for the client. Nothing is connected yet.
    Connection()
    {
        TestApplication();
        IInternetAddress* address = Loopback(0);
        listener->SetAcceptSink(&listenSink);
        EXPECT_EQ(listener->Create(address), 0u);
        EXPECT_EQ(listener->Bind(nullptr, address), 0u);
        EXPECT_EQ(listener->Listen(5), 0u);
        address->Release();
        IInternetAddress* bound = nullptr;
        EXPECT_EQ(listener->GetSockName(bound), 0u);
        port = bound->GetPort();
        bound->Release();
        client->SetSink(&clientSink);
    }

    void Establish()
    {
        // Both calls are answered later and in no fixed order, so the wait is for both before the
        // accepted socket is taken over and given its sink.
        client->CreateAndConnect(nullptr, "127.0.0.1", port, nullptr);
        listener->Accept(nullptr);
        ASSERT_TRUE(Pump([&] { return clientSink.Count("connect") == 1 && listenSink.accepted.size() == 1; }));
        EXPECT_EQ(clientSink.events[0].error, 0u);
        server = listenSink.accepted[0];
        server->SetSink(&serverSink);
    }

    // Releases the sockets in the body, while the sinks, which are members, still exist: a socket
    // that ends with a call pending may still answer. server stays null in tests that accept
    // nothing.
    ~Connection()
    {
        if (server != nullptr)
            server->Release();
        client->Release();
        listener->Release();
    }

    RecordingSink listenSink;
    RecordingSink clientSink;
    RecordingSink serverSink;
    VIoSocket* listener = new VIoSocket;
    VIoSocket* client = new VIoSocket;
    VIoSocket* server = nullptr;
    USHORT port = 0;
};

// A write queued before the connection is up is sent once it is; a read waits for data; no answer comes from
// inside the call that asked; the accepted socket carries both loopback addresses.
TEST(IoSocket, ExchangesDataOverLoopbackAndAnswersOutsideTheCall)
{
    Connection connection;
    connection.client->CreateAndConnect(nullptr, "127.0.0.1", connection.port, nullptr);
    IBuffer* hello = Buffer(16, "hello");
    connection.clientSink.calling = true;
    connection.client->Write(nullptr, hello);
    connection.clientSink.calling = false;
    // The event loop has not run since the calls, so an event here would have come from inside one
    // of them.
    EXPECT_TRUE(connection.clientSink.events.empty());
    // The connection is signalled before anyone accepts; the next Accept takes it.
    QTest::qWait(50);
    EXPECT_TRUE(connection.listenSink.events.empty());
    connection.listenSink.calling = true;
    connection.listener->Accept(nullptr);
    connection.listenSink.calling = false;
    ASSERT_TRUE(Pump([&] { return connection.listenSink.accepted.size() == 1; }));
    EXPECT_FALSE(connection.listenSink.insideCall);
    EXPECT_TRUE(connection.listenSink.acceptedAddresses);
    connection.server = connection.listenSink.accepted[0];
    connection.server->SetSink(&connection.serverSink);
    IBuffer* in = Buffer(64);
    connection.serverSink.calling = true;
    connection.server->Read(nullptr, in);
    connection.serverSink.calling = false;
    ASSERT_TRUE(Pump([&] { return connection.serverSink.Count("read") == 1; }));
    EXPECT_FALSE(connection.serverSink.insideCall);
    EXPECT_FALSE(connection.clientSink.insideCall);
    EXPECT_EQ(connection.serverSink.events[0].data, "hello");
    EXPECT_EQ(in->GetLength(), 5u);
    ASSERT_EQ(connection.clientSink.Count("write"), 1u);
    EXPECT_EQ(connection.clientSink.events.back().bytes, 5u);
    // A second Accept waits for the next connection.
    connection.listener->Accept(nullptr);
    QTest::qWait(50);
    EXPECT_EQ(connection.listenSink.Count("accept"), 1u);
    hello->Release();
    in->Release();
}

// One read event finishes one read; after the peer ends the stream the first read sees the end (0, 0 bytes) and
// every later one 995.
TEST(IoSocket, ReadsFinishOneAtATimeAndTheEndIsReportedOnce)
{
    Connection connection;
    connection.Establish();
    std::vector<IBuffer*> buffers;
    // Three reads wait in line: abc finishes the first, the end of the stream the second, and the
    // third gets 995 because the end has already been reported.
    for (int i = 0; i < 3; ++i)
    {
        buffers.push_back(Buffer(64));
        connection.server->Read(nullptr, buffers.back());
    }
    IBuffer* data = Buffer(16, "abc");
    connection.client->Write(nullptr, data);
    ASSERT_TRUE(Pump([&] { return connection.serverSink.Count("read") == 1; }));
    QTest::qWait(50);
    EXPECT_EQ(connection.serverSink.Count("read"), 1u);
    connection.client->Close();
    ASSERT_TRUE(Pump([&] { return connection.serverSink.Count("read") == 3; }));
    EXPECT_EQ(connection.serverSink.events[1].error, 0u);
    EXPECT_EQ(connection.serverSink.events[1].bytes, 0u);
    EXPECT_EQ(connection.serverSink.events[2].error, kAborted);
    IBuffer* late = Buffer(8);
    connection.server->Read(nullptr, late);
    ASSERT_TRUE(Pump([&] { return connection.serverSink.Count("read") == 4; }));
    EXPECT_EQ(connection.serverSink.events[3].error, kAborted);
    for (IBuffer* buffer : buffers)
        buffer->Release();
    late->Release();
    data->Release();
}

// A write larger than the socket buffers is sent in many pieces while the peer is slow to read; its one answer
// tells all of its bytes.
TEST(IoSocket, AWriteSentInPiecesAnswersOnceWithTheWholeLength)
{
    Connection connection;
    connection.Establish();
    const DWORD size = 8 * 1024 * 1024;
    IBuffer* big = Buffer(size);
    // The bytes are written straight through GetData, so the length has to be set by hand for
    // Write to see them.
    big->SetLength(size);
    std::memset(big->GetData(), 'x', size);
    connection.client->Write(nullptr, big);
    QTest::qWait(50);
    // The peer has not read anything yet, so the write cannot be complete and must not have been
    // answered.
    EXPECT_EQ(connection.clientSink.Count("write"), 0u);
    DWORD received = 0;
    IBuffer* in = Buffer(256 * 1024);
    connection.server->Read(nullptr, in);
    ASSERT_TRUE(Pump([&] {
        // Counts the finished read, clears the record and reads again into the same buffer, which
        // works because only one read is outstanding. With up to 256 KiB a read, 8 MiB takes at
        // least 32 of them. The sum comes out right only if each read sets the buffer's length
        // anew instead of adding to it.
        while (connection.serverSink.Count("read") > 0)
        {
            received += connection.serverSink.events.back().bytes;
            connection.serverSink.events.clear();
            connection.server->Read(nullptr, in);
        }
        return received == size;
    }));
    ASSERT_TRUE(Pump([&] { return connection.clientSink.Count("write") == 1; }));
    EXPECT_EQ(connection.clientSink.events.back().error, 0u);
    EXPECT_EQ(connection.clientSink.events.back().bytes, size);
    big->Release();
    in->Release();
}

// Close ends what is pending before it returns: two reads and one write, each with 995.
TEST(IoSocket, CloseEndsPendingReadsAndWritesBeforeItReturns)
{
    TestApplication();
    RecordingSink sink;
    auto* socket = new VIoSocket;
    socket->SetSink(&sink);
    IInternetAddress* address = Loopback(0);
    // The socket exists but is not connected, so nothing can complete the calls below and they
    // stay pending.
    ASSERT_EQ(socket->Create(address), 0u);
    IBuffer* a = Buffer(8);
    IBuffer* b = Buffer(8);
    IBuffer* c = Buffer(8, "data");
    socket->Read(nullptr, a);
    socket->Read(nullptr, b);
    socket->Write(nullptr, c);
    EXPECT_TRUE(sink.events.empty());
    socket->Close();
    // The event loop does not run in between, so these answers came from inside Close, unlike
    // those of ordinary reads and writes.
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.Count("read"), 2u);
    EXPECT_EQ(sink.Count("write"), 1u);
    for (const Event& event : sink.events)
    {
        EXPECT_EQ(event.error, kAborted);
        EXPECT_EQ(event.bytes, 0u);
    }
    socket->Release();
    address->Release();
    a->Release();
    b->Release();
    c->Release();
    EXPECT_EQ(sink.references, 1u);
}

// Without a bind sink Bind answers at once; with one it answers 997 and the sink hears the outcome later.
TEST(IoSocket, BindAnswersDirectlyOrThroughTheBindSink)
{
    Connection connection;
    // The connection's listener holds this port, so each Bind to it fails, while Create with the
    // same address still succeeds.
    IInternetAddress* taken = Loopback(connection.port);
    struct Case
    {
        bool bindSink;
        DWORD answer;
    };
    // The same failure is told in two ways: as the return value, or as ERROR_IO_PENDING first and
    // the error in OnBind later.
    for (const Case& c : {Case {false, WSAEADDRINUSE}, Case {true, ERROR_IO_PENDING}})
    {
        SCOPED_TRACE(c.bindSink);
        RecordingSink sink(c.bindSink);
        auto* socket = new VIoSocket;
        socket->SetSink(&sink);
        ASSERT_EQ(socket->Create(taken), 0u);
        sink.calling = true;
        EXPECT_EQ(socket->Bind(nullptr, taken), c.answer);
        sink.calling = false;
        if (c.bindSink)
        {
            EXPECT_TRUE(sink.events.empty());
            ASSERT_TRUE(Pump([&] { return sink.Count("bind") == 1; }));
            EXPECT_EQ(sink.events[0].error, static_cast<DWORD>(WSAEADDRINUSE));
            EXPECT_FALSE(sink.insideCall);
        }
        socket->Release();
    }
    taken->Release();
}

// Options asked for before the socket exists are kept and set by Create; the send-buffer size is checked.
TEST(IoSocket, OptionsBeforeCreateAndTheSendBufferRules)
{
    TestApplication();
    auto* socket = new VIoSocket;
    const int on = 1;
    EXPECT_EQ(socket->SetSockOpt(SO_OOBINLINE, &on, sizeof on, SOL_SOCKET), 0u);
    // The level 12345 is accepted, and after Create the option reads back as set at IPPROTO_TCP,
    // so TCP_NODELAY does not depend on the level passed here.
    EXPECT_EQ(socket->SetSockOpt(TCP_NODELAY, &on, sizeof on, 12345), 0u);
    IInternetAddress* address = Loopback(0);
    ASSERT_EQ(socket->Create(address), 0u);
    int value = 0;
    int length = sizeof value;
    EXPECT_EQ(socket->GetSockOpt(SO_OOBINLINE, &value, &length, SOL_SOCKET), 0u);
    EXPECT_NE(value, 0);
    value = 0;
    EXPECT_EQ(socket->GetSockOpt(TCP_NODELAY, &value, &length, IPPROTO_TCP), 0u);
    EXPECT_NE(value, 0);
    // The size must come as a full int; two bytes give WSAEFAULT. Zero is answered with success
    // but leaves the buffer size as it was, which before and after show.
    const short shortSize = 4096;
    EXPECT_EQ(socket->SetSockOpt(SO_SNDBUF, &shortSize, sizeof shortSize, SOL_SOCKET), static_cast<DWORD>(WSAEFAULT));
    int before = 0;
    EXPECT_EQ(socket->GetSockOpt(SO_SNDBUF, &before, &length, SOL_SOCKET), 0u);
    const int zero = 0;
    EXPECT_EQ(socket->SetSockOpt(SO_SNDBUF, &zero, sizeof zero, SOL_SOCKET), 0u);
    int after = 0;
    EXPECT_EQ(socket->GetSockOpt(SO_SNDBUF, &after, &length, SOL_SOCKET), 0u);
    EXPECT_EQ(before, after);
    socket->Release();
    address->Release();
}

// The library's resolver answers on the window thread, as the panel's does.
class TestResolver : public IHostnameResolver
{
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void Resolve(IHostnameResolverSink* sink, void* context, const char* host, USHORT port, int, int) override
    {
        asked.push_back(host);
        QTimer::singleShot(0, [this, sink, context, port] {
            VReportMessageParams error(answerId);
            IHostnameResolverSink::Result result;
            if (answerId == 0)
                result.addresses.AddTail(CreateInternetAddressFromHost("127.0.0.1", port));
            sink->OnHostname(context, &error, result);
        });
    }
    void ResolveNoOp(IHostnameResolverSink*, void*, const char*, USHORT, int, int) override {}
    void ReverseResolve(IHostnameResolverSink*, void*, IInternetAddress*, int) override {}

    DWORD answerId = 0;
    std::vector<std::string> asked;
};

TestResolver g_resolver;

class ResolverSink : public IHostnameResolverSink
{
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    void OnHostname(void*, IReportMessageParams* error, const Result& result) override
    {
        answers.push_back(error->GetMessageId());
        addresses = result.addresses.GetCount();
    }
    std::vector<DWORD> answers;
    size_t addresses = 0;
    ULONG references = 1;
};

// Host names go through the library's resolver; its answer is shown to the caller's resolver sink first; a
// failed lookup ends in OnConnect with the mapped Winsock code; a numeric host asks no one.
TEST(IoSocket, HostNamesAreLookedUpThroughTheLibraryResolver)
{
    Connection connection;
    // The resolver is set for the whole library, so the last statement of the test takes it out
    // again.
    PanelKitInit([]() -> IHostnameResolver* { return &g_resolver; }, nullptr);
    struct Case
    {
        const char* host;
        DWORD answerId;
        DWORD connectError;
        size_t lookups;
    };
    // No Accept is needed for a connect to succeed: the system completes it in the listen queue,
    // and the two successful cases fit its length of 5.
    const Case cases[] = {
        {"server.test", 0, 0, 1},
        {"refused.test", 0xE104000D, WSAECONNREFUSED, 1},
        {"unknown.test", 0xE1040099, WSAHOST_NOT_FOUND, 1},
        {"127.0.0.1", 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.host);
        g_resolver.asked.clear();
        g_resolver.answerId = c.answerId;
        RecordingSink sink;
        ResolverSink resolverSink;
        auto* socket = new VIoSocket;
        socket->SetSink(&sink);
        socket->CreateAndConnect(nullptr, c.host, connection.port, &resolverSink);
        ASSERT_TRUE(Pump([&] { return sink.Count("connect") == 1; }));
        EXPECT_EQ(sink.events[0].error, c.connectError);
        EXPECT_EQ(g_resolver.asked.size(), c.lookups);
        // Needs no further wait, since the look-up is over before OnConnect; the resolver sink's
        // reference has been given back by then too, before the socket is released.
        EXPECT_EQ(resolverSink.answers.size(), c.lookups);
        if (c.lookups == 1)
        {
            EXPECT_EQ(resolverSink.answers[0], c.answerId);
            EXPECT_EQ(resolverSink.addresses, c.answerId == 0 ? 1u : 0u);
        }
        EXPECT_EQ(resolverSink.references, 1u);
        socket->Release();
    }
    PanelKitInit(nullptr, nullptr);
}

// A connect to a port nobody listens on ends with 10061.
TEST(IoSocket, ARefusedConnectEndsInOnConnect)
{
    Connection connection;
    // Leaves a port that was just in use and on which nobody listens now.
    connection.listener->Close();
    RecordingSink sink;
    auto* socket = new VIoSocket;
    socket->SetSink(&sink);
    socket->CreateAndConnect(nullptr, "127.0.0.1", connection.port, nullptr);
    ASSERT_TRUE(Pump([&] { return sink.Count("connect") == 1; }));
    EXPECT_EQ(sink.events[0].error, static_cast<DWORD>(WSAECONNREFUSED));
    socket->Release();
}

// The last Release on a worker thread leaves the socket alive until its own thread handles the hand-over.
TEST(IoSocket, AReleaseOnAnotherThreadEndsTheSocketOnItsOwnThread)
{
    TestApplication();
    RecordingSink sink;
    auto* socket = new VIoSocket;
    socket->SetSink(&sink);
    IInternetAddress* address = Loopback(0);
    ASSERT_EQ(socket->Create(address), 0u);
    address->Release();
    // One reference is the sink's own, the other the socket's. The count is still 2 after the
    // worker has ended, because this thread has not run its event loop; Pump does, and the socket
    // then ends and releases the sink.
    EXPECT_EQ(sink.references, 2u);
    std::thread worker([&] { socket->Release(); });
    worker.join();
    EXPECT_EQ(sink.references, 2u);
    ASSERT_TRUE(Pump([&] { return sink.references == 1; }));
}
}
