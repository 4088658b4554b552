/*
 * Forks a child that becomes account 65534, connects and trades one byte; its exit status alone
 * carries the result back to the parent.
 */
#include "OtherAccountClient.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

int EchoAsNobody(const std::string& path)
{
    const pid_t child = fork();
    if (child == 0)
    {
        // Groups go first: once the user id is dropped, the process may no longer change them.
        syscall(SYS_setresgid, 65534, 65534, 65534);
        syscall(SYS_setgroups, 0, nullptr);
        syscall(SYS_setresuid, 65534, 65534, 65534);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(254);
        char c = 'n';
        send(fd, &c, 1, MSG_NOSIGNAL);
        _exit(recv(fd, &c, 1, 0) == 1 ? c : 255);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}
