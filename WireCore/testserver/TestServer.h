#pragma once
// A small SSH server for the tests and the wire benchmark, built only on WireCore and the I/O library: a loopback
// listener, a session object per connection that starts a WireCore transport on the accepted socket, and a test
// "ssh-userauth" service (password "test" for any user, public keys listed in a file).

#include "Core/VUnknown.h"
#include "IO/ISocket.h"
#include "IO/VThreadPool.h"
#include "SSH2/ServerTransportEngine.h"
#include "TestHooks.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class VListenSocket;
namespace SSH2
{
class ITransport;
}

class TestServer : public VUnknown<IListenSocketSink>
{
public:
    // What the last finished connection reported.
    struct Outcome
    {
        bool closed = false;
        unsigned messageId = 0;
        std::string text;
        std::string negotiatedKex;
        std::string negotiatedCipher;
        std::string negotiatedMac;
        std::string negotiatedHostKey;
        bool authenticated = false;
        int keyExchanges = 0;
        std::string debugLines;
    };

    TestServer();
    ~TestServer() override;

    // Starts listening on 127.0.0.1 at the port given, or at a free port for 0.
    bool Start(SSH2::ServerTransportEngine::Config config = {}, USHORT port = 0);
    // Transports started from now on tell their messages as debug lines.
    void SetDebugLevel(DWORD level) { m_debugLevel = level; }
    DWORD DebugLevel() const { return m_debugLevel; }
    // The receive buffer size transports started from now on are given (0: their own).
    void SetReceiveBufferSize(DWORD size) { m_receiveBufferSize = size; }
    DWORD ReceiveBufferSize() const { return m_receiveBufferSize; }
    int Port() const { return m_port; }
    void SetAuthorizedKeysFile(const std::string& path);
    // Listens for "direct-tcpip" opens, which connect to loopback targets, and serves "tcpip-forward".
    static void EnableForwarding();
    // The maximum packet that session and "direct-tcpip" channels announce from now on (0: the usual one).
    static void SetChannelMaxPacket(DWORD maxPacket);
    static DWORD ChannelMaxPacket();
    // The port the last remote forward listens on.
    static USHORT LastForwardPort();
    // A slow logon and a slow forward, as a logon checked on another thread and a busy service give them: the
    // logon's completion runs on its own thread this long after the success went out, and each "tcpip-forward"
    // answer waits this long (0: at once).
    static void SetLogonCompletionDelay(int milliseconds);
    static void SetForwardAnswerDelay(int milliseconds);
    Outcome LastOutcome();
    // Waits until count connections have finished, or the timeout runs out.
    bool WaitForConnections(int count, int timeoutMs);
    // Waits until every connection's objects are freed, or the timeout runs out.
    bool WaitForSessionsGone(int timeoutMs);

    // The listener holds the server for each answer it delivers; the server is a member of its owner, not freed
    // by its count, so it waits for those references when it goes.
    ULONG AddRef() override;
    ULONG Release() override;
    void OnAccept(void* context, DWORD error, ISocket* accepted, IInternetAddress* local,
                  IInternetAddress* remote) override;
    // A connection's transport runs until Finished; the server closes those still running when it goes.
    void Running(SSH2::ITransport* transport);
    void Finished(SSH2::ITransport* transport, const Outcome& outcome);
    void SessionGone();

private:
    SSH2::ServerTransportEngine::Config m_config;
    VListenSocket* m_listener = nullptr;
    int m_port = 0;
    DWORD m_debugLevel = 0;
    DWORD m_receiveBufferSize = 0;
    std::mutex m_lock;
    std::condition_variable m_finishedChanged;
    Outcome m_last;
    std::vector<SSH2::ITransport*> m_running;
    int m_finished = 0;
    int m_active = 0;
    int m_heldByOthers = 0;
};
