#pragma once
// A small SSH server for the tests, built only on WireCore: a loopback listener on a free port, one thread per
// connection over a blocking socket, and a test "ssh-userauth" service (password "test" for any user, public keys
// listed in a file).

#include "SSH2/ServerTransportEngine.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestServer
{
public:
    TestServer();
    ~TestServer();

    // Starts listening on 127.0.0.1 at a free port.
    bool Start(SSH2::ServerTransportEngine::Config config = {});
    int Port() const { return m_port; }
    void SetAuthorizedKeysFile(const std::string& path);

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
    };
    Outcome LastOutcome();
    // Waits until count connections have finished, or the timeout runs out.
    bool WaitForConnections(int count, int timeoutMs);

private:
    void AcceptLoop();
    void Serve(int socket);

    SSH2::ServerTransportEngine::Config m_config;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::vector<std::thread> m_connections;
    std::vector<int> m_sockets;
    Outcome m_last;
    int m_finished = 0;
};
