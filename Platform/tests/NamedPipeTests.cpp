/*
 * Runs the Win32 named pipe calls against their Unix form, where a pipe name is a socket under the
 * test system root's pipe folder with a ".lock" file beside it. The first tests cover blocking
 * exchange, instance limits, stale files and name checks. The later ones drive overlapped calls
 * through a completion port, with Next fetching each result, and use Descriptor to vary who may
 * connect. A test creates the server before a client opens the name, and closes its handles so
 * that the name is free again. Tests that act as another account skip themselves unless run as
 * root.
 */
#include "Descriptor.h"
#include "NamedPipeObject.h"
#include "OtherAccountClient.h"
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
// Gives the descriptor behind a handle, so a test can call read and write on the pipe directly
// instead of ReadFile and WriteFile. Callers don't close it: the pipe ends through CloseHandle.
int Fd(HANDLE handle)
{
    return Platform::DescriptorFromHandle(handle);
}

// The flags are merged into the open mode, which is where FILE_FLAG_FIRST_PIPE_INSTANCE belongs.
// The null security attributes leave the pipe to its creator's account.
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
    // The backslash inside the pipe name became a folder on disk.
    ASSERT_EQ(stat((TestSystemRoot() + "/pipe/Felmora/Exchange").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The prefix is matched without regard to case: PIPE here reaches the pipe created under pipe.
    HANDLE client = Platform::OpenPipeClient(u"\\\\.\\PIPE\\Felmora\\Exchange");
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    // Opening the client did not wait for the server, so one thread can play both sides. The first
    // connect reports success although the client came earlier; a second one, with that client
    // still attached, fails with ERROR_PIPE_CONNECTED.
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr)) << GetLastError();
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

    ULONG pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server, &pid));
    // Client and server are the same process here, so the peer is this process and its user.
    EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
    Platform::PipePeer peer {};
    ASSERT_TRUE(Platform::GetPipePeer(server, peer));
    EXPECT_EQ(peer.uid, geteuid());

    ASSERT_EQ(write(Fd(client), "ping", 4), 4);
    // Zeroed so that the four bytes read are followed by a terminator, which EXPECT_STREQ needs.
    char buffer[16] = {};
    ASSERT_EQ(read(Fd(server), buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "ping");
    ASSERT_EQ(write(Fd(server), "pong", 4), 4);
    ASSERT_EQ(read(Fd(client), buffer, sizeof buffer), 4);

    // After a disconnect the instance serves the next client.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    // Zero bytes means end of stream: the disconnect reached the client, although its own handle
    // is still open.
    EXPECT_EQ(read(Fd(client), buffer, sizeof buffer), 0);
    // With no client attached there is nothing to disconnect, so a repeated call fails.
    EXPECT_FALSE(DisconnectNamedPipe(server));
    CloseHandle(client);
    client = Platform::OpenPipeClient(u"\\\\.\\pipe\\Felmora\\Exchange");
    EXPECT_TRUE(ConnectNamedPipe(server, nullptr));
    CloseHandle(client);
    CloseHandle(server);
    // Closing the last instance removed the socket, which is why the open below reports a missing
    // file rather than a busy pipe.
    EXPECT_NE(stat((TestSystemRoot() + "/pipe/Felmora/Exchange").c_str(), &st), 0);
    EXPECT_EQ(Platform::OpenPipeClient(u"\\\\.\\pipe\\Felmora\\Exchange"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(NamedPipes, FirstInstanceInstancesAndNamesHeldElsewhere)
{
    const char16_t* name = u"\\\\.\\pipe\\Instances";
    HANDLE first = CreateServer(name, FILE_FLAG_FIRST_PIPE_INSTANCE, 2);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // The flag demands that the name be new, so this fails with ERROR_ACCESS_DENIED even though
    // one of the two instances is still free.
    EXPECT_EQ(CreateServer(name, FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE second = CreateServer(name, 0, 2);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // Two instances exist and the limit is 2, so a third is refused as busy.
    EXPECT_EQ(CreateServer(name, 0, 2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // Two clients, one for each instance, each instance on its own connection.
    HANDLE a = Platform::OpenPipeClient(name);
    HANDLE b = Platform::OpenPipeClient(name);
    // Each instance waits on its own thread, so the test does not depend on which of them gets
    // which client.
    std::thread other([&] { EXPECT_TRUE(ConnectNamedPipe(second, nullptr)); });
    EXPECT_TRUE(ConnectNamedPipe(first, nullptr));
    other.join();
    EXPECT_NE(Fd(first), Fd(second));
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(first);
    CloseHandle(second);
    // The name's socket and lock file go with its last instance.
    const std::string path = TestSystemRoot() + "/pipe/Instances";
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_NE(access((path + ".lock").c_str(), F_OK), 0);

    // A name that another process holds cannot be created; one its holder left behind is taken over.
    const int foreignLock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // An flock lock belongs to the open file, not to the process, so this separate open conflicts
    // with the pipe code's own lock just as another process would.
    ASSERT_EQ(flock(foreignLock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(CreateServer(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Closing the descriptor drops the lock but leaves the lock file, as when a holder dies.
    close(foreignLock);
    close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); // a stale leftover
    // Neither the unlocked lock file nor the file at the socket's path counts as an instance, so
    // even the first-instance flag is satisfied.
    HANDLE again = CreateServer(name, FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST(NamedPipes, RejectsNamesOutsideThePipeFolder)
{
    // In order: no prefix, an empty name, a climb out of the folder, an empty component, the same
    // climb hidden behind forward slashes, a lone dot, and a remote server.
    const char16_t* bad[] = {u"pipe\\x", u"\\\\.\\pipe\\", u"\\\\.\\pipe\\..\\registry", u"\\\\.\\pipe\\a\\\\b",
                             u"\\\\.\\pipe\\a/../../b", u"\\\\.\\pipe\\.", u"\\\\server\\pipe\\x"};
    for (const char16_t* name : bad)
    {
        EXPECT_EQ(CreateServer(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    }
    // The name is valid here; it is the message type that is refused, hence the different error.
    EXPECT_EQ(CreateNamedPipeW(u"\\\\.\\pipe\\m", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(NamedPipes, LongSystemRootsStillWork)
{
    // Below the root the path takes 6 + 60 + 1 + 60 = 127 characters, more than the 108 bytes of
    // sun_path on Linux, so the socket cannot be addressed by its full path alone.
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
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        syscall(SYS_setresgid, 65534, 65534, 65534);
        syscall(SYS_setresuid, 65534, 65534, 65534);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The exit status carries connect's errno to the parent. _exit keeps the child from
        // running the exit handlers it inherited from the test program.
        _exit(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Connecting to a Unix socket needs write permission on it, which mode 0600 denies to other
    // accounts.
    EXPECT_EQ(WEXITSTATUS(status), EACCES);
    CloseHandle(server);
}
}

#include "Win32/File.h"
#include "Win32/IoCompletion.h"
#include "Win32/Memory.h"
#include "Win32/Security.h"

#include <sys/fsuid.h>

namespace
{
// A port with the pipe associated, and the next completion from it.
struct Completed
{
    // FALSE has two meanings, told apart by overlapped: null means that nothing arrived in time,
    // non-null that the operation it points to failed with error.
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    OVERLAPPED* overlapped = nullptr;
};

// Takes one completion from the port, or gives up after the timeout. The error is read at once,
// before another call can replace it, and is 0 on success.
Completed Next(HANDLE port, DWORD milliseconds = 5000)
{
    Completed c;
    ULONG_PTR key = 0;
    c.ok = GetQueuedCompletionStatus(port, &c.bytes, &key, &c.overlapped, milliseconds);
    c.error = c.ok ? 0 : GetLastError();
    // The tests associate their pipes with key 7. Without a completion there is no key to check,
    // so key is compared with itself and passes.
    EXPECT_EQ(key, c.overlapped != nullptr ? 7u : key);
    return c;
}

TEST(NamedPipes, OverlappedOperationsCompleteOnThePort)
{
    const char16_t* name = u"\\\\.\\pipe\\Overlapped";
    HANDLE server = CreateServer(name, FILE_FLAG_FIRST_PIPE_INSTANCE);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(server, port, 7, 0), port);

    OVERLAPPED accept {};
    // FALSE with ERROR_IO_PENDING is the normal start of an overlapped call. From here until its
    // completion is fetched, accept must stay alive and unmoved.
    EXPECT_FALSE(ConnectNamedPipe(server, &accept));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(HasOverlappedIoCompleted(&accept));
    EXPECT_EQ(Next(port, 50).overlapped, nullptr); // nobody came yet

    // Opened without FILE_FLAG_OVERLAPPED, so the client's reads and writes below block and return
    // their counts directly.
    HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    Completed c = Next(port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.overlapped, &accept);

    // A read into a large buffer completes with what the client wrote.
    char buffer[4096];
    OVERLAPPED read {};
    // No byte count is asked for: it comes with the completion. The read ends with the 10 bytes
    // available and does not wait to fill all 4096.
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(client, "0123456789", 10, &count, nullptr));
    c = Next(port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.overlapped, &read);
    EXPECT_EQ(c.bytes, 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    // Writes arrive whole and in order.
    std::string big(1 << 20, 'x');
    // A distinct last byte makes a cut or misplaced tail visible in the comparison.
    big.back() = 'y';
    OVERLAPPED writes[2] {};
    EXPECT_FALSE(WriteFile(server, big.data(), static_cast<DWORD>(big.size()), nullptr, &writes[0]));
    // Queued while the 1 MiB write may still be under way; its 3 bytes must not slip in between
    // parts of the first.
    EXPECT_FALSE(WriteFile(server, "end", 3, nullptr, &writes[1]));
    std::string received;
    // A stream keeps no write boundaries, so the client collects pieces of up to 4096 bytes until
    // it has 1048576 + 3.
    while (received.size() < big.size() + 3)
    {
        ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &count, nullptr));
        received.append(buffer, count);
    }
    EXPECT_EQ(received, big + "end");
    EXPECT_EQ(Next(port).overlapped, &writes[0]);
    c = Next(port);
    EXPECT_EQ(c.overlapped, &writes[1]);
    EXPECT_EQ(c.bytes, 3u);

    // The client goes: the outstanding read fails with a broken pipe.
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read));
    CloseHandle(client);
    c = Next(port);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.overlapped, &read);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));

    // Closing with a read outstanding aborts it, and the name can be created again.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    // The same OVERLAPPED may be used again because its earlier completion has been fetched.
    EXPECT_FALSE(ConnectNamedPipe(server, &accept));
    client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(Next(port).overlapped, &accept);
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read));
    CloseHandle(server);
    // The port outlives the pipe handle, so the aborted read can still be collected. It reports
    // ERROR_OPERATION_ABORTED because this side closed, not ERROR_BROKEN_PIPE as when the client
    // left.
    c = Next(port);
    EXPECT_EQ(c.overlapped, &read);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(client);
    HANDLE again = CreateServer(name, FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    CloseHandle(port);
}

TEST(NamedPipes, ClosingAnInstanceAbortsItsWaitForAClient)
{
    const char16_t* name = u"\\\\.\\pipe\\CloseWhileWaiting";
    HANDLE server = CreateServer(name, FILE_FLAG_FIRST_PIPE_INSTANCE);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(server, port, 7, 0), port);

    OVERLAPPED accept {};
    EXPECT_FALSE(ConnectNamedPipe(server, &accept));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    CloseHandle(server);
    const Completed c = Next(port, 1000);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.overlapped, &accept);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // An aborted operation counts as completed: its status is no longer pending.
    EXPECT_TRUE(HasOverlappedIoCompleted(&accept));
    CloseHandle(port);
}

// A descriptor whose DACL grants the given SIDs the mask, owned by LocalSystem.
struct Descriptor
{
    // Without withOwner, owner is still allocated but not entered in the descriptor, which then
    // names neither owner nor group.
    explicit Descriptor(std::initializer_list<const char16_t*> sids, DWORD mask, bool withOwner = true)
    {
        ConvertStringSidToSidW(u"S-1-5-18", &owner);
        InitializeAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION);
        for (const char16_t* text : sids)
        {
            PSID sid = nullptr;
            ConvertStringSidToSidW(text, &sid);
            AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, mask, sid);
            // AddAccessAllowedAce copied the SID into the ACL, so the text's SID can be freed at
            // once.
            LocalFree(sid);
        }
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        if (withOwner)
        {
            // The descriptor keeps the pointer, not a copy, so owner has to live as long as the
            // object.
            SetSecurityDescriptorOwner(&descriptor, owner, FALSE);
            SetSecurityDescriptorGroup(&descriptor, owner, FALSE);
        }
        SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE);
        // attributes points at descriptor, which points at acl, all within this object. A copy
        // would still refer to the original, so it must stay where it was built.
        attributes = {sizeof attributes, &descriptor, FALSE};
    }
    ~Descriptor() { LocalFree(owner); }
    PSID owner = nullptr;
    // Aligned because the bytes are used as an ACL; header and entries together must fit in 512
    // bytes.
    alignas(8) BYTE acl[512];
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes;
};

TEST(NamedPipes, TheDescriptorDecidesWhichAccountsMayConnect)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    ASSERT_EQ(chmod(TestSystemRoot().c_str(), 0755), 0);
    const char16_t* name = u"\\\\.\\pipe\\Guarded";
    std::string path;
    ASSERT_EQ(Platform::PipeSocketPath(name, path), 0u);

    // Only LocalSystem may read and write: nobody's connection is closed, the server keeps waiting.
    Descriptor systemOnly({u"S-1-5-18"}, 0x100083);
    HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 1000, &systemOnly.attributes);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    CreateIoCompletionPort(server, port, 7, 0);
    OVERLAPPED accept {};
    EXPECT_FALSE(ConnectNamedPipe(server, &accept));
    // No byte came back: the connection was closed without being served.
    EXPECT_EQ(EchoAsNobody(path), -1);
    // The rejected client did not use up the pending accept, which the next permitted client
    // completes.
    EXPECT_EQ(Next(port, 100).overlapped, nullptr);
    HANDLE root = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(Next(port).overlapped, &accept);
    CloseHandle(root);
    // The pipe allows one instance, so it must be closed before the name can be created with
    // another descriptor.
    CloseHandle(server);

    // Authenticated Users may: nobody is served, and the server can act as nobody. The descriptor has no owner
    // or group: the pipe's creator is both.
    Descriptor users({u"S-1-5-11"}, 0x100083, false);
    server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 1000, &users.attributes);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The server needs its own thread, since EchoAsNobody waits for the answer on this one.
    std::thread serve([&] {
        ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
        char c = 0;
        DWORD count = 0;
        ASSERT_TRUE(ReadFile(server, &c, 1, &count, nullptr));
        ASSERT_TRUE(ImpersonateNamedPipeClient(server));
        // An invalid id changes nothing, and setfsuid returns the current one, so this merely
        // reads the identity used for file access while impersonating.
        const int fsuid = setfsuid(static_cast<uid_t>(-1));
        RevertToSelf();
        // The answer carries the finding to the client: 'i' if the thread was acting as 65534, 'r'
        // if not.
        c = fsuid == 65534 ? 'i' : 'r';
        WriteFile(server, &c, 1, &count, nullptr);
    });
    EXPECT_EQ(EchoAsNobody(path), 'i');
    serve.join();
    CloseHandle(server);

    // A generic right in an entry stands for the file rights it maps to: GENERIC_ALL lets nobody in.
    Descriptor generic({u"S-1-5-11"}, GENERIC_ALL, false);
    server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 1000, &generic.attributes);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    std::thread echo([&] {
        ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
        char c = 0;
        DWORD count = 0;
        ASSERT_TRUE(ReadFile(server, &c, 1, &count, nullptr));
        WriteFile(server, &c, 1, &count, nullptr);
    });
    // The server returns the byte it read, so 'n' is what the client sent.
    EXPECT_EQ(EchoAsNobody(path), 'n');
    echo.join();
    CloseHandle(server);
    CloseHandle(port);
}

// A new DACL on an instance decides for the clients that come next: a pipe made for its creator alone opens to
// Authenticated Users, then closes to all but LocalSystem.
TEST(NamedPipes, SecurityInfoChangesWhoMayConnectNext)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    ASSERT_EQ(chmod(TestSystemRoot().c_str(), 0755), 0);
    const char16_t* name = u"\\\\.\\pipe\\Reguarded";
    std::string path;
    ASSERT_EQ(Platform::PipeSocketPath(name, path), 0u);
    HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, 0, 1, 4096, 4096, 1000, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // Here the connect itself fails, unlike the -1 for a client that gets through to the socket
    // and is then dropped.
    EXPECT_EQ(EchoAsNobody(path), 254) << "the creator's pipe let another account connect";

    Descriptor users({u"S-1-5-11"}, 0x100083, false);
    // SetSecurityInfo returns an error code, not a BOOL: 0 is success. The instance already
    // exists, so the change has to reach a socket in use.
    ASSERT_EQ(SetSecurityInfo(server, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              reinterpret_cast<PACL>(users.acl), nullptr),
              0u);
    std::thread serve([&] {
        ASSERT_TRUE(ConnectNamedPipe(server, nullptr));
        char c = 0;
        DWORD count = 0;
        ASSERT_TRUE(ReadFile(server, &c, 1, &count, nullptr));
        WriteFile(server, &c, 1, &count, nullptr);
    });
    EXPECT_EQ(EchoAsNobody(path), 'n');
    serve.join();
    // Frees the instance from the served client, so that it can wait again under the next DACL.
    DisconnectNamedPipe(server);

    Descriptor systemOnly({u"S-1-5-18"}, 0x100083);
    ASSERT_EQ(SetSecurityInfo(server, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              reinterpret_cast<PACL>(systemOnly.acl), nullptr),
              0u);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    CreateIoCompletionPort(server, port, 7, 0);
    OVERLAPPED accept {};
    EXPECT_FALSE(ConnectNamedPipe(server, &accept));
    EXPECT_EQ(EchoAsNobody(path), -1);
    EXPECT_EQ(Next(port, 100).overlapped, nullptr);

    // A pipe handle is accepted as a kernel object, not as a file object; the port below has the
    // right type but is no pipe.
    EXPECT_EQ(SetSecurityInfo(server, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(SetSecurityInfo(port, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(server);
    CloseHandle(port);
}
}
