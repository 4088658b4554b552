/*
 * Hosts the library's SSH transport on its asynchronous sockets, listening on loopback only. Each
 * accepted socket gets a session object that is the transport's event sink, its configuration and
 * the sink of its forwarding channels. The session lists its transport with the server before
 * starting it, gathers an outcome from the callbacks and hands that over on disconnect. A
 * connection counts as finished at that point, but as active until the session object is
 * destroyed, and the server's destructor waits for the latter. Forwarding requests arrive through
 * plain functions, so their settings are process-wide atomics.
 */
#include "TestServer.h"

#include "Core/VCriticalSection.h"
#include "Core/VStringI.h"
#include "IO/IInternetAddress.h"
#include "IO/VInternetAddress.h"
#include "IO/VListenSocket.h"
#include "SSH2/ConnectionService.h"
#include "SSH2/ITransport.h"
#include "SSH2/Service.h"
#include "SSH2/TcpChannel.h"
#include "IO/ProcessHooks.h"
#include "TestSessionChannel.h"
#include "TestUserauthService.h"
#include "Win32/Text.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
// The port of the latest remote forward of any server in the process, not of one connection.
std::atomic<USHORT> g_lastForwardPort{0};
std::atomic<DWORD> g_channelMaxPacket{0};
std::atomic<int> g_forwardAnswerDelay{0};

// A remote forward ("tcpip-forward"): a loopback listener whose connections go to the client as
// "forwarded-tcpip" channels.
class RemoteForward final : public VUnknown<IListenSocketSink>
{
public:
    // Session and pump are kept as plain pointers without a reference. The session closes its
    // forwards in OnDisconnected before it lets the transport go, which keeps both valid while
    // connections are accepted.
    RemoteForward(SSH2::ITransportSink* session, SSH2::IPacketPump* pump, std::string address)
        : m_session(session), m_pump(pump), m_address(std::move(address))
    {
    }

    // Port 0 lets the system choose, and GetSockName tells which port it was. After a failure the
    // listener stays in m_listener, and the destructor closes it.
    bool Listen(USHORT port)
    {
        IInternetAddress* local = CreateInternetAddressFromHost("127.0.0.1", port);
        m_listener = new VListenSocket(this, local);
        local->Release();
        IInternetAddress* bound = nullptr;
        if (!m_listener->Listen(true) || !m_listener->GetSockName(bound))
            return false;
        m_port = bound->GetPort();
        bound->Release();
        return true;
    }

    USHORT Port() const { return m_port; }

    // May run twice, once from the session and again from the destructor; the null check makes the
    // second call do nothing.
    void Close()
    {
        if (m_listener != nullptr)
        {
            m_listener->Close();
            m_listener->Release();
            m_listener = nullptr;
        }
    }

    void OnAccept(void*, DWORD error, ISocket* accepted, IInternetAddress*, IInternetAddress* remote) override
    {
        if (error != 0 || accepted == nullptr)
            return;
        VString originator;
        remote->GetTextA(&originator, false);
        SSH2::ITcpChannel* channel = SSH2::CreateTcpChannel(m_session, m_pump, nullptr, nullptr);
        channel->SetSocket(accepted);
        // Names the port really bound, so a client that asked for port 0 sees the number it was
        // given in the reply.
        channel->OpenForwarded(m_address.c_str(), m_port, originator, remote->GetPort());
        channel->Release();
    }

private:
    ~RemoteForward() override { Close(); }

    SSH2::ITransportSink* m_session;
    SSH2::IPacketPump* m_pump;
    std::string m_address;
    VListenSocket* m_listener = nullptr;
    USHORT m_port = 0;
};

// One connection as the server's session would hold it: the transport's sink and configuration.
class TestSession final : public VUnknown<SSH2::ITransportSink>,
                          public SSH2::ITransportConfig,
                          public SSH2::ITcpChannelSink
{
public:
    TestSession(TestServer* server, const SSH2::ServerTransportEngine::Config& config)
        : m_server(server), m_config(config), m_lock(new VCriticalSection())
    {
    }

    void Start(ISocket* socket)
    {
        // All settings are made before the transport starts. Running comes before Start too: a
        // connection that drops at once must already be listed when Finished removes it.
        m_transport = SSH2::CreateServerTransport(m_lock);
        if (DWORD level = m_server->DebugLevel())
            if (auto* debug = dynamic_cast<SSH2::IDebugControl*>(m_transport))
                debug->SetDebugLevel(level);
        if (DWORD size = m_server->ReceiveBufferSize())
            m_transport->SetReceiveBufferSize(size);
        m_server->Running(m_transport);
        m_transport->Start(socket, this, this);
    }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        // The base class is only asked about the other interfaces. AddRef goes to the one shared
        // count, so a holder of this interface keeps the whole session alive.
        if (iid == SSH2::IID_ITcpChannelSink && object != nullptr)
        {
            *object = static_cast<SSH2::ITcpChannelSink*>(this);
            AddRef();
            return S_OK;
        }
        return VUnknown<SSH2::ITransportSink>::QueryInterface(iid, object);
    }

    // Forwarding: loopback targets only.
    void OnOpenRequest(SSH2::ITcpChannel* channel) override
    {
        USHORT port = 0;
        std::string host = channel->GetTarget(&port);
        if (host != "127.0.0.1" && host != "localhost")
        {
            channel->Refuse(nullptr, 1);
            return;
        }
        ISocket* socket = CreateCompletionPortSocket();
        // The channel holds the socket and knows that a connect is under way before it is issued,
        // since the result may arrive on a pool thread at once.
        channel->SetSocket(socket);
        channel->BeginConnect();
        socket->CreateAndConnect(nullptr, "127.0.0.1", port, nullptr);
        socket->Release();
    }
    // "tcpip-forward": listens on the loopback port asked for (0: any) and answers with the bound port.
    void StartForward(SSH2::SSHPacket* packet, bool wantReply)
    {
        // Sleeps on the calling thread, so neither the listener nor the answer exists until the
        // delay is over.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_forwardAnswerDelay));
        std::string address;
        DWORD port = 0;
        packet->Get_string(address);
        packet->Get_uint32(port);
        auto* pump = dynamic_cast<SSH2::IPacketPump*>(m_transport);
        auto* forward = new RemoteForward(this, pump, address);
        // The port is 32 bits wide in the request. Without the range check the cast would turn
        // 65536 into 0, which means any port.
        if (port > 65535 || !forward->Listen(static_cast<USHORT>(port)))
        {
            forward->Release();
            m_transport->ReplyRequestFailure(wantReply);
            return;
        }
        m_forwards.push_back(forward);
        // Stored before the answer goes out, so a test whose client has its reply can already read
        // the port.
        g_lastForwardPort = forward->Port();
        // Only a request for port 0 needs the number back. Asked for 0 and bound to 40001, the
        // reply is message 81 (request success) carrying 40001; asked for 2222, a plain success is
        // enough.
        if (port != 0 || !wantReply)
        {
            m_transport->ReplyRequestSuccess(wantReply);
            return;
        }
        auto* reply = new SSH2::SSHPacket(128, false);
        reply->Put_packet_type(81);
        reply->Put_uint32(forward->Port());
        pump->SendPacket(reply);
    }

    void OnConnectFailure(SSH2::ITcpChannel*, DWORD, IReportMessageParams**) override {}
    void OnOpenFailure(SSH2::ITcpChannel*, DWORD, const char*, DWORD) override {}
    ULONG AddRef() override { return VUnknown<SSH2::ITransportSink>::AddRef(); }
    ULONG Release() override { return VUnknown<SSH2::ITransportSink>::Release(); }

    void OnTransportReady() override { m_outcome.authenticated = true; }
    void OnDisconnected(IReportMessageParams* error, bool) override
    {
        // The order matters from here on: the negotiated names are read while the transport is
        // still held, the forwards are closed while their session and pump exist, and Finished
        // takes the transport off the running list before its reference is dropped.
        m_outcome.closed = true;
        m_outcome.messageId = error->GetMessageId();
        // Message id 0 leaves the text empty.
        if (m_outcome.messageId != 0)
            m_outcome.text = Utf16ToUtf8(error->GetTextOneLine());
        VStringI name;
        m_transport->GetNegotiatedKex(&name, 0);
        m_outcome.negotiatedKex = static_cast<const char*>(name);
        m_transport->GetNegotiatedHostKey(&name, 0);
        m_outcome.negotiatedHostKey = static_cast<const char*>(name);
        m_transport->GetNegotiatedCipher(&name, 0);
        m_outcome.negotiatedCipher = static_cast<const char*>(name);
        m_transport->GetNegotiatedMac(&name, 0);
        m_outcome.negotiatedMac = static_cast<const char*>(name);
        for (RemoteForward* forward : m_forwards)
        {
            forward->Close();
            forward->Release();
        }
        m_forwards.clear();
        m_server->Finished(m_transport, m_outcome);
        // As the server's session does: the transport goes with the disconnect.
        SSH2::ITransport* transport = m_transport;
        // Cleared before the release, so that nothing called from it finds a transport on its way
        // out. The last Release gives up the reference the session was created with and may
        // destroy it, so no member may be touched after it.
        m_transport = nullptr;
        transport->Release();
        Release();
    }
    void OnDebugMessage(IReportMessageParams* text, unsigned) override
    {
        m_outcome.debugLines += Utf16ToUtf8(text->GetText()) + "\n";
    }
    void OnActivity(int kind) override
    {
        if (kind == SSH2::ActivityKeyExchangeComplete)
            ++m_outcome.keyExchanges;
    }

    void Reserved1(DWORD, DWORD) override {}
    void Reserved2(DWORD) override {}
    void GetKexMethods(IString* out) override { Set(out, m_config.kexMethods); }
    void Reserved4(DWORD) override {}
    void Reserved5() override {}
    void GetCiphers(IString* in, IString* out) override
    {
        // Both directions get the server-to-client list, here and for the MACs and compressions,
        // so a test cannot make the directions differ.
        Set(in, m_config.ciphersServerToClient);
        Set(out, m_config.ciphersServerToClient);
    }
    void GetMacs(IString* in, IString* out) override
    {
        Set(in, m_config.macsServerToClient);
        Set(out, m_config.macsServerToClient);
    }
    void GetCompressions(IString* in, IString* out, int* level) override
    {
        // An empty list means the default one, which offers zlib; a test that wants no compression
        // has to ask for "none".
        const std::string& list = m_config.compressionsServerToClient.empty() ? kCompressions
                                                                               : m_config.compressionsServerToClient;
        Set(in, list);
        Set(out, list);
        if (level != nullptr)
            *level = 6;
    }
    DWORD Reserved9() override { return 0; }
    bool Reserved10() override { return false; }

private:
    // The server waits for every session to be gone, so this is the last touch of it.
    ~TestSession() override
    {
        m_lock->Release();
        m_server->SessionGone();
    }

    static void Set(IString* out, const std::string& text)
    {
        if (out != nullptr)
            out->Set(text.c_str(), Str::NotSensitive);
    }

    inline static const std::string kCompressions = "none,zlib@openssh.com,zlib";

    TestServer* m_server;
    SSH2::ServerTransportEngine::Config m_config;
    VCriticalSection* m_lock;
    SSH2::ITransport* m_transport = nullptr;
    TestServer::Outcome m_outcome;
    std::vector<RemoteForward*> m_forwards;
};
}

TestServer::TestServer()
{
    // Like the service: a worker pool of its own for the transports' slow work.
    static VThreadPool* workers = [] {
        auto* pool = new VThreadPool(4);
        pool->Start();
        return pool;
    }();
    SSH2::SetThreadPools(&TestIoPool(), workers);
    SSH2::Service::RegisterFactory("ssh-userauth", TestUserauthService::Create);
    SSH2::AddChannelListener("session", TestSessionChannel::Create);
}

TestServer::~TestServer()
{
    // The listener goes first, so that no new session starts while the running ones are being
    // closed.
    if (m_listener != nullptr)
    {
        m_listener->Close();
        m_listener->Release();
    }
    // Connections still running are closed; wait for them to be gone so nothing outlives the test.
    std::vector<SSH2::ITransport*> running;
    {
        std::lock_guard guard(m_lock);
        for (SSH2::ITransport* transport : m_running)
        {
            // A listed transport is still alive, because Finished needs this lock to unlist it
            // before the session releases it. The extra reference keeps it valid once the lock is
            // free.
            transport->AddRef();
            running.push_back(transport);
        }
    }
    for (SSH2::ITransport* transport : running)
    {
        // Called without the lock, since closing can lead to Finished, which takes it.
        transport->Close(true);
        transport->Release();
    }
    std::unique_lock lock(m_lock);
    // Waits for the session objects and also for the references others hold on this server. After
    // 20 seconds it goes on regardless, so a stuck connection cannot hang the test run.
    m_finishedChanged.wait_for(lock, std::chrono::seconds(20), [&] { return m_active == 0 && m_heldByOthers == 0; });
}

ULONG TestServer::AddRef()
{
    std::lock_guard guard(m_lock);
    // Counted apart from the base class's own count, so the destructor can tell when everyone else
    // has let go.
    ++m_heldByOthers;
    return VUnknown<IListenSocketSink>::AddRef();
}

ULONG TestServer::Release()
{
    std::lock_guard guard(m_lock);
    --m_heldByOthers;
    // Notified with the lock held: the waiting destructor cannot go on until this function has
    // finished with the object and freed the lock.
    m_finishedChanged.notify_all();
    return VUnknown<IListenSocketSink>::Release();
}

namespace
{
SSH2::IChannelSink* OnDirectTcpip(SSH2::ITransportSink* transportSink, SSH2::IPacketPump* pump,
                                  SSH2::IChannel* channel)
{
    SSH2::ITcpChannel* tcp = SSH2::CreateTcpChannel(transportSink, pump, nullptr, channel);
    if (tcp == nullptr)
        return nullptr;
    // Reads the setting for each new channel, so a change affects only channels opened afterwards.
    tcp->SetMaxPacket(g_channelMaxPacket);
    // Casts across to another interface of the same object; the reference from CreateTcpChannel is
    // not dropped here but passes to the caller.
    return dynamic_cast<SSH2::IChannelSink*>(tcp);
}

void OnTcpipForward(SSH2::ITransportSink* transportSink, SSH2::SSHPacket* packet, bool wantReply)
{
    // A sink of another class is ignored and gets no answer from here.
    if (auto* session = dynamic_cast<TestSession*>(transportSink))
        session->StartForward(packet, wantReply);
}
}

USHORT TestServer::LastForwardPort()
{
    return g_lastForwardPort;
}

void TestServer::SetLogonCompletionDelay(int milliseconds)
{
    TestUserauthService::SetCompletionDelay(milliseconds);
}

void TestServer::SetForwardAnswerDelay(int milliseconds)
{
    g_forwardAnswerDelay = milliseconds;
}

void TestServer::SetChannelMaxPacket(DWORD maxPacket)
{
    g_channelMaxPacket = maxPacket;
}

DWORD TestServer::ChannelMaxPacket()
{
    return g_channelMaxPacket;
}

void TestServer::EnableForwarding()
{
    // Registered with the library and not with one server, so servers started later in the process
    // forward as well.
    SSH2::AddChannelListener("direct-tcpip", OnDirectTcpip);
    SSH2::AddGlobalRequestHandler("tcpip-forward", OnTcpipForward);
}

void TestServer::SetAuthorizedKeysFile(const std::string& path)
{
    TestUserauthService::SetAuthorizedKeysFile(path);
}

bool TestServer::Start(SSH2::ServerTransportEngine::Config config, USHORT port)
{
    m_config = std::move(config);
    IInternetAddress* local = CreateInternetAddressFromHost("127.0.0.1", port);
    m_listener = new VListenSocket(this, local);
    local->Release();
    IInternetAddress* bound = nullptr;
    // On failure the listener stays in m_listener for the destructor to close. Port 0 asks for a
    // free port, and m_port gets the real one.
    if (!m_listener->Listen(true) || !m_listener->GetSockName(bound))
        return false;
    m_port = bound->GetPort();
    bound->Release();
    return true;
}

void TestServer::OnAccept(void*, DWORD error, ISocket* accepted, IInternetAddress*, IInternetAddress*)
{
    if (error != 0 || accepted == nullptr)
        return;
    {
        // Counted before the session exists: otherwise the destructor could see no active session
        // between this accept and the moment the transport is listed.
        std::lock_guard guard(m_lock);
        ++m_active;
    }
    // No pointer is kept here; the session lives on its creation reference until OnDisconnected
    // gives it up.
    auto* session = new TestSession(this, m_config);
    session->Start(accepted);
}

void TestServer::Running(SSH2::ITransport* transport)
{
    std::lock_guard guard(m_lock);
    m_running.push_back(transport);
}

void TestServer::Finished(SSH2::ITransport* transport, const Outcome& outcome)
{
    std::lock_guard guard(m_lock);
    std::erase(m_running, transport);
    // Outcome and count change under one lock, so a test that sees the new count also reads this
    // outcome or a later one.
    m_last = outcome;
    ++m_finished;
    m_finishedChanged.notify_all();
}

void TestServer::SessionGone()
{
    std::lock_guard guard(m_lock);
    --m_active;
    m_finishedChanged.notify_all();
}

TestServer::Outcome TestServer::LastOutcome()
{
    std::lock_guard guard(m_lock);
    return m_last;
}

bool TestServer::WaitForSessionsGone(int timeoutMs)
{
    std::unique_lock lock(m_lock);
    // True at once when nothing has connected yet, so a test should first know that its connection
    // was accepted.
    return m_finishedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_active == 0; });
}

bool TestServer::WaitForConnections(int count, int timeoutMs)
{
    std::unique_lock lock(m_lock);
    // Counts disconnects since the server was made, and the session object may still exist when
    // this returns; WaitForSessionsGone covers that last step.
    return m_finishedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_finished >= count; });
}
