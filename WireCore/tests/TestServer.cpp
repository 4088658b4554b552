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

#include <chrono>

namespace
{
// One connection as the server's session would hold it: the transport's sink and configuration.
class TestSession final : public VUnknown<SSH2::ITransportSink>,
                          public SSH2::ITransportConfig,
                          public SSH2::ITcpChannelSink
{
public:
    TestSession(TestServer* server, const SSH2::ServerTransportEngine::Config& config)
        : m_server(server), m_config(config), m_lock(new VCriticalSection())
    {
        m_server->AddRef();
    }

    void Start(ISocket* socket)
    {
        m_transport = SSH2::CreateServerTransport(m_lock);
        m_transport->Start(socket, this, this);
    }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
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
        channel->SetSocket(socket);
        channel->BeginConnect();
        socket->CreateAndConnect(nullptr, "127.0.0.1", port, nullptr);
        socket->Release();
    }
    void OnConnectFailure(SSH2::ITcpChannel*, DWORD, IReportMessageParams**) override {}
    void OnOpenFailure(SSH2::ITcpChannel*, DWORD, const char*, DWORD) override {}
    ULONG AddRef() override { return VUnknown<SSH2::ITransportSink>::AddRef(); }
    ULONG Release() override { return VUnknown<SSH2::ITransportSink>::Release(); }

    void OnTransportReady() override { m_outcome.authenticated = true; }
    void OnDisconnected(IReportMessageParams* error, bool) override
    {
        m_outcome.closed = true;
        m_outcome.messageId = error->GetMessageId();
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
        m_server->Finished(m_outcome);
        // As the server's session does: the transport goes with the disconnect.
        SSH2::ITransport* transport = m_transport;
        m_transport = nullptr;
        transport->Release();
        Release();
    }
    void OnDebugMessage(IReportMessageParams*, unsigned) override {}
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
    ~TestSession() override
    {
        m_lock->Release();
        m_server->Release();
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
};
}

TestServer::TestServer()
{
    TestIoPool();
    SSH2::Service::RegisterFactory("ssh-userauth", TestUserauthService::Create);
    SSH2::AddChannelListener("session", TestSessionChannel::Create);
}

TestServer::~TestServer()
{
    if (m_listener != nullptr)
    {
        m_listener->Close();
        m_listener->Release();
    }
    // Connections still running finish on their own; wait for them so nothing outlives the test.
    std::unique_lock lock(m_lock);
    m_finishedChanged.wait_for(lock, std::chrono::seconds(20), [&] { return m_active == 0; });
}

namespace
{
SSH2::IChannelSink* OnDirectTcpip(SSH2::ITransportSink* transportSink, SSH2::IPacketPump* pump,
                                  SSH2::IChannel* channel)
{
    SSH2::ITcpChannel* tcp = SSH2::CreateTcpChannel(transportSink, pump, nullptr, channel);
    return tcp != nullptr ? dynamic_cast<SSH2::IChannelSink*>(tcp) : nullptr;
}
}

void TestServer::EnableForwarding()
{
    SSH2::AddChannelListener("direct-tcpip", OnDirectTcpip);
}

void TestServer::SetAuthorizedKeysFile(const std::string& path)
{
    TestUserauthService::SetAuthorizedKeysFile(path);
}

bool TestServer::Start(SSH2::ServerTransportEngine::Config config)
{
    m_config = std::move(config);
    IInternetAddress* local = CreateInternetAddressFromHost("127.0.0.1", 0);
    m_listener = new VListenSocket(this, local);
    local->Release();
    IInternetAddress* bound = nullptr;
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
        std::lock_guard guard(m_lock);
        ++m_active;
    }
    auto* session = new TestSession(this, m_config);
    session->Start(accepted);
}

void TestServer::Finished(const Outcome& outcome)
{
    std::lock_guard guard(m_lock);
    m_last = outcome;
    ++m_finished;
    --m_active;
    m_finishedChanged.notify_all();
}

TestServer::Outcome TestServer::LastOutcome()
{
    std::lock_guard guard(m_lock);
    return m_last;
}

bool TestServer::WaitForConnections(int count, int timeoutMs)
{
    std::unique_lock lock(m_lock);
    return m_finishedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_finished >= count; });
}
