/*
 * Times one bulk transfer over a loopback TCP connection made of blocking calls. The calling
 * thread sets up the listener, the client and the accepted socket in turn, then receives while a
 * second thread sends. The two loops count their bytes separately, and each ends at total or at
 * its first call that fails or moves nothing.
 */
#include "BlockingBaseline.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

double BlockingLoopbackSeconds(size_t total, size_t block)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left 0, so bind picks a free one; getsockname writes it back into address,
    // which connect then uses.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        std::perror("baseline listener");
        return 0;
    }
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Returns once the kernel has queued the connection in the backlog, so one thread can connect
    // first and accept afterwards.
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        std::perror("baseline connect");
        return 0;
    }
    const int server = accept(listener, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        std::vector<char> data(block, 'x');
        for (size_t sent = 0; sent < total;)
        {
            // May take fewer bytes than offered, hence the count by n. MSG_NOSIGNAL makes a broken
            // connection an error return instead of SIGPIPE.
            const ssize_t n = send(client, data.data(), std::min(block, total - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    });
    std::vector<char> data(block);
    for (size_t received = 0; received < total;)
    {
        const ssize_t n = recv(server, data.data(), block, 0);
        if (n <= 0)
            break;
        received += static_cast<size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    close(client);
    close(server);
    close(listener);
    return seconds;
}
