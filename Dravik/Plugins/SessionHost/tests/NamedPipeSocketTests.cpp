// Pipe addresses and pipe sockets over the platform's real named pipes, on a started I/O pool: the listening
// socket behind the library's VListenSocket, accepted connections carrying bytes both ways, client connects, and
// the DACL of waiting instances deciding which account gets in.
#include "NamedPipeSocket.h"
#include "OtherAccountClient.h"

#include "TestSystemRoot.h"

#include "Core/VAcl.h"
#include "Core/VSid.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VUnknown.h"
#include "IO/VBasicBuffer.h"
#include "IO/VListenSocket.h"
#include "IO/VThreadPool.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/NamedPipe.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// One callback as a test sees it. Accepts, reads, writes and connects all become Events in one
// queue, so a test must take them in the order they arrive.
struct Event
{
    enum Kind
    {
        Accept,
        Read,
        Write,
        Connect,
    } kind;
    DWORD error;
    ISocket* socket; // accepts: counted
    // The bytes of a read, or a write's byte count as decimal text ("8" after eight bytes); empty
    // for accepts and connects.
    std::string data;
};

// Records what reaches a listening socket's receiver and a connection's sink, in order.
class Recorder : public VUnknown<IListenSocketSink>, public ISocketSink
{
public:
    // Both bases declare the three IUnknown methods. These overrides send calls made through
    // either interface to the single reference count in VUnknown<IListenSocketSink>.
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        return VUnknown<IListenSocketSink>::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return VUnknown<IListenSocketSink>::AddRef(); }
    ULONG Release() override { return VUnknown<IListenSocketSink>::Release(); }

    ~Recorder() override
    {
        // Events that no test took still own a reference to their accepted socket, which is given
        // back here.
        for (Event& event : m_events)
            if (event.socket != nullptr)
                event.socket->Release();
    }

    void OnAccept(void*, DWORD error, ISocket* accepted, IInternetAddress* local, IInternetAddress* remote) override
    {
        if (error == 0)
        {
            EXPECT_NE(local, nullptr);
            EXPECT_NE(remote, nullptr);
        }
        // The event outlives the callback, so it needs a reference of its own. Whoever takes the
        // event from Next inherits that reference and has to release the socket.
        if (accepted != nullptr)
            accepted->AddRef();
        Push({Event::Accept, error, accepted, {}});
    }
    void OnRead(void*, DWORD error, IBuffer* buffer) override
    {
        // The bytes are copied during the callback, so the event does not depend on the buffer
        // afterwards.
        Push({Event::Read, error, nullptr,
              std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetLength())});
    }
    void OnWrite(void*, DWORD error, IBuffer*, DWORD bytes) override
    {
        Push({Event::Write, error, nullptr, std::to_string(bytes)});
    }
    void OnReadOOB(void*, DWORD, IBuffer*) override {}
    void OnWriteOOB(void*, DWORD, IBuffer*, DWORD) override {}
    void OnConnect(void*, DWORD error) override { Push({Event::Connect, error, nullptr, {}}); }

    // Takes the oldest event, waiting up to the given time, and answers false on a timeout. The
    // predicate covers both an event queued before the wait began and a spurious wakeup.
    bool Next(Event& event, int milliseconds = 5000)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_ready.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !m_events.empty(); }))
            return false;
        event = m_events.front();
        m_events.pop_front();
        return true;
    }

private:
    // Callbacks arrive on the pool's threads while the test waits in Next, so the queue is touched
    // only under the lock.
    void Push(const Event& event)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(event);
        m_ready.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Event> m_events;
};

// One recorder is both the accept sink and the sink of each connection the helpers use. The
// helpers take one event per operation and check its kind, so an event left in the queue makes the
// next helper fail.
class PipeSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pool->Start();
        m_socket = new VNamedPipeSocket(m_pool->GetCompletionPort());
        // The process id keeps test processes that run at the same time on different pipes. Tests
        // within one process share the name, so each has to free it before the next one listens.
        m_name = u"Dravik.1." + Utf8ToUtf16(std::to_string(getpid())) + u".3.4.SSH_AUTH_SOCK";
        m_address->Parse(m_name.c_str());
    }
    // The order matters: closing posts answers that pool threads deliver to the recorder, so the
    // pool stops before the recorder's reference is dropped. Tests that never called
    // StartListening have no listener to close.
    void TearDown() override
    {
        if (m_listener != nullptr)
        {
            m_listener->Close();
            m_listener->Release();
        }
        m_socket->Release();
        m_address->Release();
        // Let the answers that closing posted reach the recorder before the pool stops.
        usleep(100000);
        m_pool->Stop(true);
        m_pool->Release();
        m_recorder->Release();
    }

    // Security descriptor and open mode have to be set on m_address before this call if the first
    // instances are to be created with them. A failed assertion leaves only this helper; the
    // calling test runs on.
    void StartListening()
    {
        m_listener = new VListenSocket(m_recorder, m_address, m_socket);
        ASSERT_TRUE(m_listener->Listen(false)) << GetLastError();
    }

    // The Unix socket behind the pipe, for a client that connects without going through
    // CreateFileW.
    std::string SocketPath() const
    {
        return TestSystemRoot() + "/pipe/" + Utf16ToUtf8(m_name);
    }

    // Reads what the accepted socket gets next.
    std::string ReadFrom(ISocket* socket)
    {
        // The sink has to be in place before the read is issued, or its answer would not reach the
        // recorder.
        socket->SetSink(m_recorder);
        auto* buffer = new VBasicBuffer(4096, false);
        socket->Read(nullptr, buffer);
        // Drops the test's own reference while the read may still be pending; the read cannot rely
        // on this one.
        buffer->Release();
        Event event {};
        if (!m_recorder->Next(event) || event.kind != Event::Read)
            return "<none>";
        return event.error == 0 ? event.data : "<error " + std::to_string(event.error) + ">";
    }

    void WriteTo(ISocket* socket, const std::string& text)
    {
        auto* buffer = new VBasicBuffer(4096, false);
        buffer->Append(text.data(), static_cast<DWORD>(text.size()), 0);
        socket->Write(nullptr, buffer);
        buffer->Release();
        Event event {};
        // Waiting for the completion also removes it from the queue, so a following ReadFrom or
        // NextAccepted does not find a Write event first.
        ASSERT_TRUE(m_recorder->Next(event));
        EXPECT_EQ(event.kind, Event::Write);
        EXPECT_EQ(event.error, 0u);
        EXPECT_EQ(event.data, std::to_string(text.size()));
    }

    // Null on a timeout, on an event of another kind or on a failed accept. Otherwise the caller
    // owns the reference taken in OnAccept and must release it.
    ISocket* NextAccepted()
    {
        Event event {};
        if (!m_recorder->Next(event) || event.kind != Event::Accept || event.error != 0)
            return nullptr;
        return event.socket;
    }

    // The fixture holds the creating reference of each of these objects, and TearDown gives it
    // back; none is deleted directly.
    VThreadPool* m_pool = new VThreadPool(2);
    Recorder* m_recorder = new Recorder;
    VAddressNamedPipe* m_address = new VAddressNamedPipe;
    VNamedPipeSocket* m_socket = nullptr;
    VListenSocket* m_listener = nullptr;
    std::u16string m_name;
};

// Opens without FILE_FLAG_OVERLAPPED, so reads and writes on the handle block. On failure the
// handle is INVALID_HANDLE_VALUE and the reason is in GetLastError; the caller closes a good one.
HANDLE OpenClient(const std::u16string& name)
{
    const std::u16string full = u"\\\\.\\pipe\\" + name;
    return CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Blocks until the server has written something and returns at most 64 bytes of it, so it belongs
// after the matching WriteTo.
std::string ReadClient(HANDLE client)
{
    char text[64] = {};
    DWORD count = 0;
    return ReadFile(client, text, sizeof text, &count, nullptr) ? std::string(text, count) : "<failed>";
}

}

// A bare name gets the local pipe prefix and a full local path is kept as it is. The prefix is
// matched with case, and a remote server or any other backslash path is refused, leaving the
// address invalid with an empty text.
TEST(VAddressNamedPipe, ParsesNamesUnderThePipeRootOnly)
{
    struct Case
    {
        const char16_t* text;
        bool valid;
        const char16_t* name;
    };
    const Case cases[] = {
        {u"Dravik.1.2.3.4.SSH_AUTH_SOCK", true, u"\\\\.\\pipe\\Dravik.1.2.3.4.SSH_AUTH_SOCK"},
        {u"\\\\.\\pipe\\agent", true, u"\\\\.\\pipe\\agent"},
        {u"\\\\.\\PIPE\\agent", false, u""},
        {u"\\\\server\\pipe\\agent", false, u""},
        {u"\\agent", false, u""},
    };
    for (const Case& c : cases)
    {
        auto* address = new VAddressNamedPipe;
        EXPECT_EQ(address->Parse(c.text), c.valid) << Utf16ToUtf8(c.text);
        EXPECT_EQ(address->IsValid(), c.valid);
        VUnicodeString text;
        address->GetText(&text, true);
        EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(text)), Utf16ToUtf8(c.name));
        VString narrow;
        address->GetTextA(&narrow, false);
        EXPECT_EQ(std::string(narrow), Utf16ToUtf8(c.name));
        address->Release();
    }
    auto* narrow = new VAddressNamedPipe;
    EXPECT_TRUE(narrow->Parse("named"));
    VUnicodeString text;
    narrow->GetText(&text, false);
    EXPECT_TRUE(text == u"\\\\.\\pipe\\named");
    EXPECT_EQ(narrow->GetPort(), 0);
    EXPECT_EQ(narrow->GetSocketType(), SOCK_STREAM);
    // A host and port cannot describe a pipe, so this form is refused.
    EXPECT_FALSE(narrow->SetFromText("127.0.0.1", 22));
    narrow->Release();
}

TEST(VAddressNamedPipe, EqualsNeedsTheSameNameAndInstanceSettings)
{
    auto* a = new VAddressNamedPipe;
    auto* b = new VAddressNamedPipe;
    EXPECT_FALSE(a->Equals(b)) << "invalid addresses are never equal";
    a->Parse(u"one");
    b->Parse(u"\\\\.\\pipe\\one");
    EXPECT_TRUE(a->Equals(b));
    // The name is still the same here; the extra open mode bit alone makes the two differ, and
    // copying the mode to the other address makes them equal again.
    b->SetOpenMode(b->GetOpenMode() | WRITE_DAC);
    EXPECT_FALSE(a->Equals(b));
    a->SetOpenMode(b->GetOpenMode());
    EXPECT_TRUE(a->Equals(b));
    b->Parse(u"One");
    EXPECT_FALSE(a->Equals(b)) << "names compare with case";
    IInternetAddress* tcp = CreateInternetAddressFromText("127.0.0.1");
    EXPECT_FALSE(a->Equals(tcp));
    tcp->Release();
    a->Release();
    b->Release();
}

// Each refused call lacks one precondition more than the next: first no bound address, then
// addresses of the wrong kind, then no accept sink. Only with both in place does Listen answer 0.
TEST_F(PipeSocketTest, ListenNeedsABoundPipeAddressAndAnAcceptSink)
{
    EXPECT_EQ(m_socket->Listen(5), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    auto* invalid = new VAddressNamedPipe;
    invalid->Parse(u"\\\\.\\Pipe\\x");
    EXPECT_EQ(m_socket->Bind(nullptr, invalid), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    invalid->Release();
    IInternetAddress* tcp = CreateInternetAddressFromText("127.0.0.1");
    EXPECT_EQ(m_socket->Bind(nullptr, tcp), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    tcp->Release();
    EXPECT_EQ(m_socket->Bind(nullptr, m_address), 0u);
    EXPECT_EQ(m_socket->Listen(5), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "no accept sink yet";
    m_socket->SetAcceptSink(m_recorder);
    EXPECT_EQ(m_socket->Listen(5), 0u);
    // The sink was set by hand, so it is taken back by hand before TearDown releases the recorder.
    m_socket->SetAcceptSink(nullptr);
    int value = 0;
    int length = sizeof value;
    EXPECT_EQ(m_socket->GetSockOpt(SO_KEEPALIVE, &value, &length, SOL_SOCKET), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    IInternetAddress* peer = nullptr;
    EXPECT_EQ(m_socket->GetPeerName(peer), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(PipeSocketTest, TwoClientsAtOnceGetTwoConnectionsThatCarryBytesBothWays)
{
    StartListening();
    HANDLE first = OpenClient(m_name);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    // The second client opens before the test has taken the first accept, so a waiting instance
    // has to be there for it without the test's help.
    HANDLE second = OpenClient(m_name);
    ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    ISocket* a = NextAccepted();
    ISocket* b = NextAccepted();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);

    DWORD count = 0;
    ASSERT_TRUE(WriteFile(first, "from-first", 10, &count, nullptr));
    ASSERT_TRUE(WriteFile(second, "from-second", 11, &count, nullptr));
    // Which accepted socket holds which client is the platform's affair: each carries exactly one of them.
    const std::string gotA = ReadFrom(a);
    const std::string gotB = ReadFrom(b);
    ASSERT_TRUE((gotA == "from-first" && gotB == "from-second") || (gotA == "from-second" && gotB == "from-first"))
        << gotA << " / " << gotB;
    // From here on a is the server end of first and b that of second, which the replies below
    // depend on.
    if (gotA == "from-second")
        std::swap(a, b);
    WriteTo(a, "to-first");
    WriteTo(b, "to-second");
    EXPECT_EQ(ReadClient(first), "to-first");
    EXPECT_EQ(ReadClient(second), "to-second");

    // A client that leaves ends its connection's read with the pipe's error; the other goes on.
    CloseHandle(first);
    EXPECT_EQ(ReadFrom(a), "<error " + std::to_string(ERROR_BROKEN_PIPE) + ">");
    WriteTo(b, "still");
    EXPECT_EQ(ReadClient(second), "still");
    CloseHandle(second);
    a->Close();
    b->Close();
    a->Release();
    b->Release();
}

TEST_F(PipeSocketTest, ClosingTheListenerClosesEveryWaitingInstance)
{
    m_socket->SetAcceptSink(m_recorder);
    ASSERT_EQ(m_socket->Bind(nullptr, m_address), 0u);
    ASSERT_EQ(m_socket->Listen(3), 0u);
    // Each Accept puts one instance in wait. Nobody connects, so closing has to answer all three,
    // each with ERROR_OPERATION_ABORTED and no socket.
    for (int i = 0; i < 3; ++i)
        m_socket->Accept(nullptr);
    m_socket->Close();
    for (int i = 0; i < 3; ++i)
    {
        Event event {};
        ASSERT_TRUE(m_recorder->Next(event)) << i;
        EXPECT_EQ(event.kind, Event::Accept);
        EXPECT_EQ(event.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(event.socket, nullptr);
    }
    // With its last instance gone the name is free: nobody answers there any more.
    EXPECT_EQ(OpenClient(m_name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    m_socket->SetAcceptSink(nullptr);
}

TEST_F(PipeSocketTest, AClientSocketConnectsToAListeningOne)
{
    StartListening();
    auto* client = new VNamedPipeSocket(m_pool->GetCompletionPort());
    client->SetSink(m_recorder);
    // Both ends report to the same recorder: the connect's answer is taken first, then the accept,
    // before any bytes are sent.
    client->Connect(nullptr, m_address);
    Event event {};
    ASSERT_TRUE(m_recorder->Next(event));
    ASSERT_EQ(event.kind, Event::Connect);
    ASSERT_EQ(event.error, 0u);
    ISocket* server = NextAccepted();
    ASSERT_NE(server, nullptr);
    WriteTo(client, "over the pipe");
    EXPECT_EQ(ReadFrom(server), "over the pipe");
    server->Close();
    server->Release();
    client->Close();
    client->SetSink(nullptr);
    client->Release();

    // Nobody listens under another name: the connect answers with the system's error, not at issue time.
    auto* lost = new VNamedPipeSocket(m_pool->GetCompletionPort());
    lost->SetSink(m_recorder);
    lost->Connect(nullptr, "NoSuchPipe", 0, nullptr);
    ASSERT_TRUE(m_recorder->Next(event));
    EXPECT_EQ(event.kind, Event::Connect);
    EXPECT_EQ(event.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    lost->SetSink(nullptr);
    lost->Release();
}

// The DACL of the waiting instances decides who gets in: one for LocalSystem alone keeps another account out,
// and once the instances are given one that grants that account (GENERIC_ALL, as the session grants its user),
// it gets through.
TEST_F(PipeSocketTest, TheInstancesDaclDecidesWhichAccountGetsIn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    // The other account must be able to pass through the root directory. Otherwise its connect
    // would fail on the path (254) and say nothing about the DACL.
    ASSERT_EQ(chmod(TestSystemRoot().c_str(), 0755), 0);
    const VSid system(SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID);
    VAcl systemOnly;
    systemOnly.GrantSid(system, GENERIC_ALL, 0);
    VSecurityDescriptor descriptor;
    descriptor.SetOwner(system);
    descriptor.SetGroup(system);
    descriptor.SetDacl(systemOnly.Get());
    m_address->SetSecurityDescriptor(descriptor.GetDescriptor());
    // Replacing the DACL of an existing instance needs WRITE_DAC on its handle, so the right is
    // asked for before the instances are created.
    m_address->SetOpenMode(m_address->GetOpenMode() | WRITE_DAC);
    StartListening();
    // -1 means the connect went through but the connection was closed without a byte, which is how
    // the DACL's refusal shows on the socket.
    EXPECT_EQ(EchoAsNobody(SocketPath()), -1);

    const VSid everyone(SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID);
    VAcl opened;
    opened.GrantSid(system, GENERIC_ALL, 0);
    opened.GrantSid(everyone, GENERIC_ALL, 0);
    descriptor.SetDacl(opened.Get());
    m_address->SetSecurityDescriptor(descriptor.GetDescriptor());
    // The new descriptor on the address does not by itself alter instances already waiting; this
    // call applies its DACL to them.
    ASSERT_EQ(m_socket->SetInstancesDacl(), 0u);
    // EchoAsNobody blocks until its child has exited, and the child waits for its byte, so the
    // server side has to run on another thread.
    std::thread echo([&] {
        ISocket* accepted = NextAccepted();
        ASSERT_NE(accepted, nullptr);
        const std::string got = ReadFrom(accepted);
        WriteTo(accepted, got);
        accepted->Close();
        accepted->Release();
    });
    EXPECT_EQ(EchoAsNobody(SocketPath()), 'n');
    echo.join();
}
