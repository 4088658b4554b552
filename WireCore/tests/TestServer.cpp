/*
 * Runs the SSH server engine over real loopback sockets, with blocking threads instead of an event
 * library. The accept thread gives each connection a thread of its own, which sends what the
 * engine has queued, then sleeps in poll until the socket or a wake pipe has something, and feeds
 * received bytes back in. The engine reports through a small events object that fills an outcome
 * record owned by that thread. When the loop ends, the record is published under the server's lock
 * and waiters are woken.
 */
#include "TestServer.h"

#include "SSH2/ConnectionService.h"
#include "SSH2/Service.h"
#include "TestSessionChannel.h"
#include "TestUserauthService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

namespace
{
// Shared by all servers in the process, while the lock and the count belong to one server. Hence
// notify_all, with each waiter checking its own count again.
std::condition_variable g_finished;

class Connection final : public SSH2::ServerTransportEngine::Events
{
public:
    explicit Connection(TestServer::Outcome& outcome) : m_outcome(outcome)
    {
        // Both ends are non-blocking: the drain loop in Serve ends when the pipe is empty, and a
        // write to a full pipe returns at once.
        if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
            m_wake[0] = m_wake[1] = -1;
    }
    ~Connection() override
    {
        close(m_wake[0]);
        close(m_wake[1]);
    }

    void OnOutputReady() override
    {
        // The byte's value means nothing; its presence ends the poll. If the pipe is full the
        // write fails and nothing is lost, because the bytes already there wake the loop.
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(m_wake[1], &byte, 1);
    }
    void OnKeyExchangeComplete() override { ++m_outcome.keyExchanges; }
    void OnAuthenticated() override { m_outcome.authenticated = true; }
    void OnClosed(DWORD messageId, const std::string& text, bool) override
    {
        m_outcome.closed = true;
        m_outcome.messageId = messageId;
        m_outcome.text = text;
    }

    int WakeFd() const { return m_wake[0]; }

private:
    TestServer::Outcome& m_outcome;
    int m_wake[2];
};

bool WriteAll(int socket, const SSH2::SSHBuffer& buffer)
{
    std::size_t done = 0;
    while (done < buffer.GetDataLength())
    {
        // send may take only part of the buffer, so the next round starts at done. MSG_NOSIGNAL
        // turns a peer that has gone into an error return; a SIGPIPE would end the whole test
        // process.
        ssize_t n = send(socket, buffer.GetDataPointer() + done, buffer.GetDataLength() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
}

TestServer::TestServer()
{
    SSH2::Service::RegisterFactory("ssh-userauth", TestUserauthService::Create);
    SSH2::AddChannelListener("session", TestSessionChannel::Create);
}

TestServer::~TestServer()
{
    // The flag comes first, then the shutdown that gets the thread out of accept4. Once that
    // thread is joined, no socket or connection thread can be added to the lists used below.
    m_stopping = true;
    if (m_listener >= 0)
        shutdown(m_listener, SHUT_RDWR);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    {
        // The lock is let go before the joins: Serve takes it to publish its outcome, so joining
        // with it held would deadlock.
        std::lock_guard guard(m_lock);
        for (int socket : m_sockets)
            shutdown(socket, SHUT_RDWR);
    }
    for (std::thread& thread : m_connections)
        thread.join();
    if (m_listener >= 0)
        close(m_listener);
}

void TestServer::SetAuthorizedKeysFile(const std::string& path)
{
    TestUserauthService::SetAuthorizedKeysFile(path);
}

bool TestServer::Start(SSH2::ServerTransportEngine::Config config)
{
    m_config = std::move(config);
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so bind picks a free port; getsockname then writes the chosen one
    // into the same struct.
    socklen_t length = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 16) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void TestServer::AcceptLoop()
{
    while (!m_stopping)
    {
        int socket = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            return;
        int one = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard guard(m_lock);
        m_sockets.push_back(socket);
        m_connections.emplace_back([this, socket] { Serve(socket); });
    }
}

void TestServer::Serve(int socket)
{
    Outcome outcome;
    {
        Connection connection(outcome);
        // Declared after the connection, so the engine is destroyed first and its callbacks have a
        // live object to the end.
        SSH2::ServerTransportEngine engine(connection, m_config);
        engine.Start();
        SSH2::SSHBuffer output;
        std::vector<std::uint8_t> input(256 * 1024);
        for (;;)
        {
            // Output is taken before each sleep, so whatever Start or the last Receive queued goes
            // out without needing a wake byte.
            engine.TakeOutput(output);
            if (!output.IsEmpty() && !WriteAll(socket, output))
            {
                engine.OnConnectionLost(0, "write failed");
                break;
            }
            engine.DeliverSendCompletions();
            if (engine.IsClosed())
            {
                // Closing may have left some last output, such as a disconnect message, so it is
                // taken once more before the loop ends.
                engine.TakeOutput(output);
                WriteAll(socket, output);
                engine.OnConnectionLost(0, {});
                break;
            }
            pollfd fds[2] = {{socket, POLLIN, 0}, {connection.WakeFd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
            {
                // Many wake-ups become one pass: with 100 bytes waiting, the reads give 64 and 36,
                // and the next one fails and ends the loop.
                char drain[64];
                while (read(connection.WakeFd(), drain, sizeof drain) > 0)
                {
                }
            }
            if (fds[0].revents != 0)
            {
                ssize_t n = recv(socket, input.data(), input.size(), 0);
                if (n <= 0)
                {
                    engine.OnConnectionLost(0, {});
                    break;
                }
                engine.Receive(input.data(), static_cast<std::size_t>(n));
            }
        }
        outcome.negotiatedKex = engine.GetNegotiated(0);
        outcome.negotiatedHostKey = engine.GetNegotiated(1);
        outcome.negotiatedCipher = engine.GetNegotiated(2);
        outcome.negotiatedMac = engine.GetNegotiated(3);
    }
    shutdown(socket, SHUT_RDWR);
    std::lock_guard guard(m_lock);
    m_last = outcome;
    ++m_finished;
    g_finished.notify_all();
}

TestServer::Outcome TestServer::LastOutcome()
{
    std::lock_guard guard(m_lock);
    return m_last;
}

bool TestServer::WaitForConnections(int count, int timeoutMs)
{
    std::unique_lock lock(m_lock);
    // The count runs from the server's creation, not from this call: after three connections, a
    // count of 2 is met at once and 4 waits for one more.
    return g_finished.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_finished >= count; });
}
