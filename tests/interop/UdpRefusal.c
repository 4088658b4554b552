// Preloaded into the server by the tests of its recovery from a UDP socket it could not set up: while the file named
// by UDP_REFUSAL_FILE exists and its first word is "socket" or "bind", that call fails for Internet datagram sockets
// (EMFILE and EADDRINUSE, as a process out of descriptors or ports sees them). Every other call, and every call
// once the file is gone, goes to the real function.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*SocketCall)(int, int, int);
typedef int (*BindCall)(int, const struct sockaddr*, socklen_t);

static int Refuses(const char* call)
{
    const int saved = errno;
    const char* path = getenv("UDP_REFUSAL_FILE");
    FILE* file = path != NULL ? fopen(path, "r") : NULL;
    char word[16] = "";
    const int refuses = file != NULL && fscanf(file, "%15s", word) == 1 && strcmp(word, call) == 0;
    if (file != NULL)
        fclose(file);
    errno = saved;
    return refuses;
}

static int IsInternet(int family)
{
    return family == AF_INET || family == AF_INET6;
}

int socket(int domain, int type, int protocol)
{
    static SocketCall real = NULL;
    if (real == NULL)
        real = (SocketCall)dlsym(RTLD_NEXT, "socket");
    if (IsInternet(domain) && (type & 0xF) == SOCK_DGRAM && Refuses("socket"))
    {
        errno = EMFILE;
        return -1;
    }
    return real(domain, type, protocol);
}

int bind(int fd, const struct sockaddr* address, socklen_t length)
{
    static BindCall real = NULL;
    if (real == NULL)
        real = (BindCall)dlsym(RTLD_NEXT, "bind");
    int type = 0;
    socklen_t size = sizeof type;
    if (address != NULL && IsInternet(address->sa_family) &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM && Refuses("bind"))
    {
        errno = EADDRINUSE;
        return -1;
    }
    return real(fd, address, length);
}
