#include "Descriptor.h"
#include "NamedPipeObject.h"
#include "TestSystemRoot.h"
#include "Win32/NamedPipe.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
int Fd(HANDLE handle)
{
    return Platform::DescriptorFromHandle(handle);
}

HANDLE CreateServer(const char16_t* name, DWORD flags = 0, DWORD maxInstances = PIPE_UNLIMITED_INSTANCES)
{
    return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | flags, 0, maxInstances, 4096, 4096,
                            1000, nullptr);
}

TEST(NamedPipes, ServerAndClientExchangeBytesAndTheServerKnowsItsClient)
{
    HANDLE server = CreateServer(u"\\\\.\\pipe\\Felmora\\Exchange", FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    struct stat st;
    ASSERT_EQ(stat((TestSystemRoot() + "/pipe/Felmora/Exchange").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    HANDLE client = Platform::OpenPipeClient(u"\\\\.\\PIPE\\Felmora\\Exchange");
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr)) << GetLastError();
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

    ULONG pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server, &pid));
    EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
    Platform::PipePeer peer {};
    ASSERT_TRUE(Platform::GetPipePeer(server, peer));
    EXPECT_EQ(peer.uid, geteuid());

    ASSERT_EQ(write(Fd(client), "ping", 4), 4);
    char buffer[16] = {};
    ASSERT_EQ(read(Fd(server), buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "ping");
    ASSERT_EQ(write(Fd(server), "pong", 4), 4);
    ASSERT_EQ(read(Fd(client), buffer, sizeof buffer), 4);

    // After a disconnect the instance serves the next client.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    EXPECT_EQ(read(Fd(client), buffer, sizeof buffer), 0);
    EXPECT_FALSE(DisconnectNamedPipe(server));
    CloseHandle(client);
    client = Platform::OpenPipeClient(u"\\\\.\\pipe\\Felmora\\Exchange");
    EXPECT_TRUE(ConnectNamedPipe(server, nullptr));
    CloseHandle(client);
    CloseHandle(server);
    EXPECT_NE(stat((TestSystemRoot() + "/pipe/Felmora/Exchange").c_str(), &st), 0);
    EXPECT_EQ(Platform::OpenPipeClient(u"\\\\.\\pipe\\Felmora\\Exchange"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(NamedPipes, FirstInstanceInstancesAndNamesHeldElsewhere)
{
    const char16_t* name = u"\\\\.\\pipe\\Instances";
    HANDLE first = CreateServer(name, FILE_FLAG_FIRST_PIPE_INSTANCE, 2);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateServer(name, FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE second = CreateServer(name, 0, 2);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateServer(name, 0, 2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // Two clients, one for each instance, each instance on its own connection.
    HANDLE a = Platform::OpenPipeClient(name);
    HANDLE b = Platform::OpenPipeClient(name);
    std::thread other([&] { EXPECT_TRUE(ConnectNamedPipe(second, nullptr)); });
    EXPECT_TRUE(ConnectNamedPipe(first, nullptr));
    other.join();
    EXPECT_NE(Fd(first), Fd(second));
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(first);
    CloseHandle(second);

    // A name that another process holds cannot be created; one its holder left behind is taken over.
    const std::string path = TestSystemRoot() + "/pipe/Instances";
    const int foreignLock = open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(foreignLock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(CreateServer(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    close(foreignLock);
    close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); // a stale leftover
    HANDLE again = CreateServer(name, FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST(NamedPipes, RejectsNamesOutsideThePipeFolder)
{
    const char16_t* bad[] = {u"pipe\\x", u"\\\\.\\pipe\\", u"\\\\.\\pipe\\..\\registry", u"\\\\.\\pipe\\a\\\\b",
                             u"\\\\.\\pipe\\a/../../b", u"\\\\.\\pipe\\.", u"\\\\server\\pipe\\x"};
    for (const char16_t* name : bad)
    {
        EXPECT_EQ(CreateServer(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    }
    EXPECT_EQ(CreateNamedPipeW(u"\\\\.\\pipe\\m", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(NamedPipes, LongSystemRootsStillWork)
{
    const std::u16string name = u"\\\\.\\pipe\\" + std::u16string(60, u'd') + u"\\" + std::u16string(60, u'n');
    HANDLE server = CreateServer(name.c_str());
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = Platform::OpenPipeClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(ConnectNamedPipe(server, nullptr));
    CloseHandle(client);
    CloseHandle(server);
}

TEST(NamedPipes, AnotherAccountCannotReachAPipeWithoutADescriptor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    // The folders are open to everybody, so that only the socket's own mode can refuse the other account.
    ASSERT_EQ(chmod(TestSystemRoot().c_str(), 0755), 0);
    const char16_t* name = u"\\\\.\\pipe\\Private";
    HANDLE server = CreateServer(name);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::string path;
    ASSERT_EQ(Platform::PipeSocketPath(name, path), 0u);
    const pid_t child = fork();
    if (child == 0)
    {
        syscall(SYS_setresgid, 65534, 65534, 65534);
        syscall(SYS_setresuid, 65534, 65534, 65534);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        _exit(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), EACCES);
    CloseHandle(server);
}
}
