// The wire benchmark's server: the tests' SSH server on a loopback port, with one host key and an authorized keys
// file. Prints the port it listens on, then serves until SIGTERM or SIGINT.
//
//     WireBenchServer PORT HOST_KEY AUTHORIZED_KEYS      (PORT 0: any free port)

#include "SSH2/HostKeys.h"
#include "TestServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s PORT HOST_KEY AUTHORIZED_KEYS\n", argv[0]);
        return 2;
    }
    // Blocked before any thread starts, so every thread inherits the mask and the signals wait for sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const long port = std::strtol(argv[1], nullptr, 10);
    if (port < 0 || port > 65535)
    {
        std::fprintf(stderr, "bad port: %s\n", argv[1]);
        return 2;
    }
    if (!SSH2::LoadHostKey(argv[2]))
    {
        std::fprintf(stderr, "cannot load the host key %s\n", argv[2]);
        return 1;
    }
    TestServer server;
    server.SetAuthorizedKeysFile(argv[3]);
    if (!server.Start({}, static_cast<USHORT>(port)))
    {
        std::fprintf(stderr, "cannot listen on 127.0.0.1 port %ld\n", port);
        return 1;
    }
    std::printf("%d\n", server.Port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
