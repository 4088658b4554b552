/*
 * The constructor settles Listening() before it returns and starts the thread in Serve() only
 * after bind and listen succeed. Accepted sockets stay open in m_clients until the destructor ends
 * the accept, joins and closes them.
 */
#include "FakeController.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

FakeController::FakeController(const char* address, bool garbage) : m_garbage(garbage)
{
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(636);
    inet_pton(AF_INET, address, &at.sin_addr);
    m_listening = bind(m_socket, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(m_socket, 64) == 0;
    if (m_listening)
        m_thread = std::thread([this] { Serve(); });
}

FakeController::~FakeController()
{
    // Ends the accept the serving thread waits in.
    shutdown(m_socket, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    close(m_socket);
    // Serve() alone touches m_clients until the join above, so the vector needs no lock.
    for (int client : m_clients)
        close(client);
}

void FakeController::Serve()
{
    for (;;)
    {
        const int client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        if (m_garbage)
        {
            // A TLS alert, then text: no handshake ever follows.
            static const char junk[] = "\x15\x03\x01\x00\x02\x02\x28garbage\r\n";
            // The size leaves out the terminating null, and MSG_NOSIGNAL keeps a client that has
            // already gone from raising SIGPIPE.
            [[maybe_unused]] const ssize_t sent = send(client, junk, sizeof junk - 1, MSG_NOSIGNAL);
        }
        m_clients.push_back(client);
    }
}
