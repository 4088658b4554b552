#include "PortThreads.h"
#include "Token.h"
#include "WaitUntil.h"
#include "Win32/Win32.h"
#include "Win32/IoCompletion.h"
#include "Win32/Winsock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Port
{
    HANDLE handle = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ~Port() { CloseHandle(handle); }

    // The next packet: its error (0 on success), bytes and OVERLAPPED.
    DWORD Next(OVERLAPPED** overlapped, DWORD* bytes, ULONG_PTR* key = nullptr, DWORD ms = 5000)
    {
        ULONG_PTR k = 0;
        const BOOL ok = GetQueuedCompletionStatus(handle, bytes, &k, overlapped, ms);
        if (key != nullptr)
            *key = k;
        return ok ? 0 : GetLastError();
    }
};

sockaddr_in Loopback4(USHORT port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

USHORT PortOf(SOCKET s)
{
    sockaddr_storage address {};
    int length = sizeof address;
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&address), &length));
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A listener on 127.0.0.1 with a port of its own, associated with the port.
SOCKET Listener(Port& port, int family = AF_INET)
{
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(INVALID_SOCKET, s);
    if (family == AF_INET)
    {
        sockaddr_in address = Loopback4(0);
        EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address));
    }
    else
    {
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_addr.s6_addr[15] = 1;
        EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address));
    }
    EXPECT_EQ(port.handle, CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port.handle, 1, 0));
    EXPECT_EQ(0, listen(s, SOMAXCONN));
    return s;
}

LPFN_CONNECTEX ConnectExOf(SOCKET s)
{
    LPFN_CONNECTEX function = nullptr;
    GUID id = WSAID_CONNECTEX;
    DWORD bytes = 0;
    EXPECT_EQ(0, WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &bytes,
                          nullptr, nullptr));
    return function;
}

// Issues an overlapped call and expects it to be under way or done (its packet comes either way).
void ExpectIssued(int result)
{
    if (result != 0)
    {
        EXPECT_EQ(WSA_IO_PENDING, WSAGetLastError());
    }
}

// Takes packets from the port until one with key 0 comes, handing each other one to `take`; a failed wait is
// counted in `failures`.
template <class Take>
void TakePackets(Port& port, std::atomic<int>& failures, Take take)
{
    for (;;)
    {
        OVERLAPPED* overlapped = nullptr;
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        if (port.Next(&overlapped, &bytes, &key, INFINITE) != 0)
            ++failures;
        else if (key == 0)
            return;
        else
            take(overlapped);
    }
}
}

TEST(CompletionPort, PostedPacketsArriveInOrderAndTimeOut)
{
    Port port;
    OVERLAPPED a {}, b {};
    ASSERT_TRUE(PostQueuedCompletionStatus(port.handle, 7, 11, &a));
    ASSERT_TRUE(PostQueuedCompletionStatus(port.handle, 8, 12, &b));
    OVERLAPPED* overlapped;
    DWORD bytes;
    ULONG_PTR key;
    EXPECT_EQ(0u, port.Next(&overlapped, &bytes, &key));
    EXPECT_EQ(&a, overlapped);
    EXPECT_EQ(7u, bytes);
    EXPECT_EQ(11u, key);
    EXPECT_EQ(0u, port.Next(&overlapped, &bytes, &key));
    EXPECT_EQ(&b, overlapped);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), port.Next(&overlapped, &bytes, &key, 50));
    EXPECT_EQ(nullptr, overlapped);
}

// Threads asleep on a port: each packet goes to one of them, a thread woken for a packet that another thread
// took goes back to sleep rather than giving up its endless wait, and a sleeper with a time-out still times out.
TEST(CompletionPort, EachPacketWakesOneSleeperAndTheOthersKeepWaiting)
{
    Port port;
    constexpr int kSleepers = 4;
    constexpr int kPackets = 200;
    std::atomic<int> received {0};
    std::atomic<int> failures {0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i)
        sleepers.emplace_back([&] { TakePackets(port, failures, [&](OVERLAPPED*) { ++received; }); });
    DWORD timedOut = 0;
    std::thread timed([&] {
        OVERLAPPED* overlapped = nullptr;
        DWORD bytes = 0;
        timedOut = port.Next(&overlapped, &bytes, nullptr, 300);
    });
    for (int i = 0; i < kPackets; ++i)
    {
        ASSERT_TRUE(PostQueuedCompletionStatus(port.handle, 0, 1, nullptr));
        if (i % 8 == 0)
            std::this_thread::yield();
    }
    timed.join();
    for (int i = 0; i < kSleepers; ++i)
        ASSERT_TRUE(PostQueuedCompletionStatus(port.handle, 0, 0, nullptr));
    for (std::thread& sleeper : sleepers)
        sleeper.join();
    // The timed sleeper may have taken one of the packets before its time ran out.
    EXPECT_EQ(kPackets, received.load() + (timedOut == 0 ? 1 : 0));
    EXPECT_EQ(0, failures.load());
}

// A packet that a handler posts is left for the handler's own thread, which takes it on return. Should the handler
// block instead, another thread waiting on the port takes the packet all the same: on a port of packets alone, and
// on one that watches sockets too.
TEST(CompletionPort, APacketLeftByABlockedHandlerIsTakenByAnotherThread)
{
    for (const bool withSocket : {false, true})
    {
        SCOPED_TRACE(withSocket ? "port with a socket" : "port of packets");
        Port port;
        SOCKET listener = withSocket ? Listener(port) : INVALID_SOCKET;
        OVERLAPPED first {}, left {};
        std::atomic<bool> leftTaken {false};
        std::atomic<int> failures {0};
        const auto worker = [&] {
            TakePackets(port, failures, [&](OVERLAPPED* overlapped) {
                if (overlapped == &left)
                    leftTaken = true;
                else if (overlapped == &first)
                {
                    // The handler posts, then blocks until its packet is taken (at most ten seconds).
                    PostQueuedCompletionStatus(port.handle, 0, 1, &left);
                    WaitUntil([&] { return leftTaken.load(); }, 10000);
                }
            });
        };
        std::thread a(worker), b(worker);
        // Both threads wait on the port by then, so that neither comes to it later and finds the packet queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(PostQueuedCompletionStatus(port.handle, 0, 1, &first));
        WaitUntil([&] { return leftTaken.load(); }, 10000);
        EXPECT_TRUE(leftTaken.load());
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(PostQueuedCompletionStatus(port.handle, 0, 0, nullptr));
        a.join();
        b.join();
        EXPECT_EQ(0, failures.load());
        if (listener != INVALID_SOCKET)
            closesocket(listener);
    }
}

TEST(Sockets, AcceptConnectAndOrderedTransferBothWays)
{
    Port port;
    SOCKET listener = Listener(port);
    const USHORT listenPort = PortOf(listener);

    SOCKET acceptor = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_EQ(port.handle, CreateIoCompletionPort(reinterpret_cast<HANDLE>(acceptor), port.handle, 2, 0));
    std::vector<char> accepted(288);
    OVERLAPPED acceptOv {};
    DWORD received = 0;
    ExpectIssued(AcceptEx(listener, acceptor, accepted.data(), 0, 144, 144, &received, &acceptOv) ? 0 : -1);

    SOCKET client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in any = Loopback4(0);
    ASSERT_EQ(0, bind(client, reinterpret_cast<sockaddr*>(&any), sizeof any));
    ASSERT_EQ(port.handle, CreateIoCompletionPort(reinterpret_cast<HANDLE>(client), port.handle, 3, 0));
    sockaddr_in target = Loopback4(listenPort);
    OVERLAPPED connectOv {};
    ExpectIssued(ConnectExOf(client)(client, reinterpret_cast<sockaddr*>(&target), sizeof target, nullptr, 0,
                                     nullptr, &connectOv)
                     ? 0
                     : -1);

    bool acceptDone = false, connectDone = false;
    for (int i = 0; i < 2; ++i)
    {
        OVERLAPPED* ov;
        DWORD bytes;
        ASSERT_EQ(0u, port.Next(&ov, &bytes));
        acceptDone |= ov == &acceptOv;
        connectDone |= ov == &connectOv;
    }
    ASSERT_TRUE(acceptDone && connectDone);

    sockaddr *local, *remote;
    int localLength, remoteLength;
    GetAcceptExSockaddrs(accepted.data(), 0, 144, 144, &local, &localLength, &remote, &remoteLength);
    ASSERT_NE(nullptr, local);
    ASSERT_NE(nullptr, remote);
    EXPECT_EQ(AF_INET, local->sa_family);
    EXPECT_EQ(listenPort, ntohs(reinterpret_cast<sockaddr_in*>(local)->sin_port));
    EXPECT_EQ(PortOf(client), ntohs(reinterpret_cast<sockaddr_in*>(remote)->sin_port));

    // Several writes outstanding at once, large enough to fill the socket buffers, arrive whole and in order.
    const int kWrites = 8;
    const size_t kSize = 256 * 1024;
    std::vector<std::vector<char>> blocks(kWrites, std::vector<char>(kSize));
    for (int w = 0; w < kWrites; ++w)
        for (size_t i = 0; i < kSize; ++i)
            blocks[w][i] = static_cast<char>((w * 131 + i * 7) & 0xFF);
    std::vector<OVERLAPPED> writeOvs(kWrites);
    for (int w = 0; w < kWrites; ++w)
    {
        WSABUF buffer {static_cast<ULONG>(kSize), blocks[w].data()};
        ExpectIssued(WSASend(client, &buffer, 1, nullptr, 0, &writeOvs[w], nullptr));
    }
    std::vector<char> incoming;
    std::vector<char> readBuffers[2] = {std::vector<char>(65536), std::vector<char>(65536)};
    OVERLAPPED readOvs[2] {};
    for (int r = 0; r < 2; ++r)
    {
        WSABUF buffer {65536, readBuffers[r].data()};
        DWORD flags = 0;
        ExpectIssued(WSARecv(acceptor, &buffer, 1, nullptr, &flags, &readOvs[r], nullptr));
    }
    int writesDone = 0;
    int nextRead = 0;
    while (incoming.size() < kWrites * kSize || writesDone < kWrites)
    {
        OVERLAPPED* ov;
        DWORD bytes;
        ASSERT_EQ(0u, port.Next(&ov, &bytes));
        if (ov >= &writeOvs[0] && ov < &writeOvs[0] + kWrites)
        {
            EXPECT_EQ(&writeOvs[writesDone], ov);
            EXPECT_EQ(kSize, bytes);
            ++writesDone;
            continue;
        }
        // Reads complete in the order they were issued; each is issued again at once, so two stay outstanding.
        ASSERT_EQ(&readOvs[nextRead], ov);
        ASSERT_GT(bytes, 0u);
        incoming.insert(incoming.end(), readBuffers[nextRead].begin(), readBuffers[nextRead].begin() + bytes);
        WSABUF buffer {65536, readBuffers[nextRead].data()};
        DWORD flags = 0;
        ExpectIssued(WSARecv(acceptor, &buffer, 1, nullptr, &flags, &readOvs[nextRead], nullptr));
        nextRead ^= 1;
    }
    for (int w = 0; w < kWrites; ++w)
        ASSERT_EQ(0, std::memcmp(blocks[w].data(), incoming.data() + w * kSize, kSize)) << w;

    // The peer's orderly close answers each outstanding read with 0 bytes and no error.
    ASSERT_EQ(0, shutdown(client, SD_SEND));
    for (int r = 0; r < 2; ++r)
    {
        OVERLAPPED* ov;
        DWORD bytes = 1;
        ASSERT_EQ(0u, port.Next(&ov, &bytes));
        EXPECT_EQ(&readOvs[nextRead], ov);
        EXPECT_EQ(0u, bytes);
        nextRead ^= 1;
    }

    closesocket(client);
    closesocket(acceptor);
    closesocket(listener);
}

TEST(Sockets, CloseAbortsPendingRequestsAndLaterCallsFail)
{
    Port port;
    SOCKET listener = Listener(port);
    std::vector<SOCKET> acceptors;
    std::vector<std::vector<char>> buffers(3, std::vector<char>(288));
    std::vector<OVERLAPPED> ovs(3);
    for (int i = 0; i < 3; ++i)
    {
        acceptors.push_back(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
        ASSERT_FALSE(AcceptEx(listener, acceptors[i], buffers[i].data(), 0, 144, 144, nullptr, &ovs[i]));
        ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    }
    ASSERT_EQ(0, closesocket(listener));
    for (int i = 0; i < 3; ++i)
    {
        OVERLAPPED* ov;
        DWORD bytes;
        EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), port.Next(&ov, &bytes));
        EXPECT_EQ(&ovs[i], ov);
    }
    OVERLAPPED late {};
    EXPECT_FALSE(AcceptEx(listener, acceptors[0], buffers[0].data(), 0, 144, 144, nullptr, &late));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    WSABUF buffer {10, buffers[0].data()};
    DWORD flags = 0;
    EXPECT_EQ(SOCKET_ERROR, WSARecv(listener, &buffer, 1, nullptr, &flags, &late, nullptr));
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
    for (SOCKET s : acceptors)
        closesocket(s);
}

TEST(Sockets, ConnectToClosedPortIsRefused)
{
    Port port;
    // Take a free port and give it back, so that nothing listens there.
    SOCKET probe = Listener(port);
    const USHORT freePort = PortOf(probe);
    closesocket(probe);

    SOCKET client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in any = Loopback4(0);
    ASSERT_EQ(0, bind(client, reinterpret_cast<sockaddr*>(&any), sizeof any));
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(client), port.handle, 3, 0);
    sockaddr_in target = Loopback4(freePort);
    OVERLAPPED ov {};
    const BOOL ok =
        ConnectExOf(client)(client, reinterpret_cast<sockaddr*>(&target), sizeof target, nullptr, 0, nullptr, &ov);
    DWORD error = ok ? 0 : static_cast<DWORD>(WSAGetLastError());
    if (error == WSA_IO_PENDING)
    {
        OVERLAPPED* done;
        DWORD bytes;
        error = port.Next(&done, &bytes);
        EXPECT_EQ(&ov, done);
    }
    EXPECT_EQ(static_cast<DWORD>(WSAECONNREFUSED), error);
    closesocket(client);
}

TEST(Sockets, BothWildcardFamiliesListenOnOnePortAndSecondListenerIsRefused)
{
    SOCKET v4 = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    SOCKET v6 = WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    SOCKET again = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    const int one = 1;
    for (SOCKET s : {v4, v6, again})
        ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), 4));
    sockaddr_in any4 {};
    any4.sin_family = AF_INET;
    ASSERT_EQ(0, bind(v4, reinterpret_cast<sockaddr*>(&any4), sizeof any4));
    ASSERT_EQ(0, listen(v4, SOMAXCONN));
    const USHORT port = PortOf(v4);
    sockaddr_in6 any6 {};
    any6.sin6_family = AF_INET6;
    any6.sin6_port = htons(port);
    EXPECT_EQ(0, bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6));
    EXPECT_EQ(0, listen(v6, SOMAXCONN));
    any4.sin_port = htons(port);
    const bool refused = bind(again, reinterpret_cast<sockaddr*>(&any4), sizeof any4) != 0 ||
                         listen(again, SOMAXCONN) != 0;
    EXPECT_TRUE(refused);
    EXPECT_EQ(WSAEADDRINUSE, WSAGetLastError());
    // An unknown option is refused.
    EXPECT_EQ(SOCKET_ERROR, setsockopt(v4, SOL_SOCKET, 0x4242, reinterpret_cast<const char*>(&one), 4));
    EXPECT_EQ(WSAENOPROTOOPT, WSAGetLastError());
    for (SOCKET s : {v4, v6, again})
        closesocket(s);
}

TEST(Sockets, BufferSizeOfZeroStaysLinuxsOwnAndOtherSizesAreSet)
{
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    for (int option : {SO_RCVBUF, SO_SNDBUF})
    {
        int before = 0, size = 0, length = 4;
        EXPECT_EQ(0, getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&before), &length));
        const int zero = 0;
        EXPECT_EQ(0, setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&zero), 4));
        EXPECT_EQ(0, getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&size), &length));
        EXPECT_GT(size, 0);
        EXPECT_EQ(before, size);
        const int bulk = 96 * 1024;
        EXPECT_EQ(0, setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&bulk), 4));
        EXPECT_EQ(0, getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&size), &length));
        EXPECT_EQ(bulk, size);
    }
    closesocket(s);
}

// A call that found a socket just before another thread closed it must not act on the descriptor number, which
// the next socket takes at once: here the old socket's buffer size never reaches a socket made after its close.
TEST(Sockets, ACallRacingTheClosingOfItsSocketLeavesTheNextSocketAlone)
{
    constexpr int kMarked = 77 * 1024;
    std::atomic<SOCKET> target {INVALID_SOCKET};
    std::atomic<bool> stop {false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&] {
            while (!stop)
            {
                const SOCKET s = target.load();
                setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kMarked), 4);
            }
        });
    int reached = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end && reached == 0)
    {
        const SOCKET old = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        target = old;
        std::this_thread::yield();
        closesocket(old);
        const SOCKET next = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        // A caller may still be inside a call on the old socket: it must fail, and never reach the next one.
        target = INVALID_SOCKET;
        std::this_thread::yield();
        int size = 0, length = 4;
        EXPECT_EQ(0, getsockopt(next, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length));
        if (size == kMarked)
            ++reached;
        closesocket(next);
    }
    stop = true;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(reached, 0) << "a call on a closed socket changed the socket made after it";
}

TEST(Sockets, DatagramsCarryTheSenderAddress)
{
    Port port;
    SOCKET a = WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    SOCKET b = WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in6 loop {};
    loop.sin6_family = AF_INET6;
    loop.sin6_addr.s6_addr[15] = 1;
    ASSERT_EQ(0, bind(a, reinterpret_cast<sockaddr*>(&loop), sizeof loop));
    ASSERT_EQ(0, bind(b, reinterpret_cast<sockaddr*>(&loop), sizeof loop));
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(a), port.handle, 1, 0);
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(b), port.handle, 2, 0);

    char in[64];
    WSABUF inBuffer {sizeof in, in};
    sockaddr_storage from {};
    int fromLength = sizeof from;
    DWORD flags = 0;
    OVERLAPPED readOv {};
    ExpectIssued(WSARecvFrom(b, &inBuffer, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&from), &fromLength,
                             &readOv, nullptr));
    sockaddr_in6 target = loop;
    target.sin6_port = htons(PortOf(b));
    char out[] = "datagram";
    WSABUF outBuffer {8, out};
    OVERLAPPED writeOv {};
    ExpectIssued(WSASendTo(a, &outBuffer, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&target), sizeof target,
                           &writeOv, nullptr));
    for (int i = 0; i < 2; ++i)
    {
        OVERLAPPED* ov;
        DWORD bytes;
        ASSERT_EQ(0u, port.Next(&ov, &bytes));
        EXPECT_EQ(8u, bytes);
    }
    EXPECT_EQ(0, std::memcmp(in, "datagram", 8));
    EXPECT_EQ(28, fromLength);
    EXPECT_EQ(AF_INET6, from.ss_family);
    EXPECT_EQ(PortOf(a), ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port));
    closesocket(a);
    closesocket(b);
}

namespace
{
// A connection over loopback between two sockets associated with the port, both ends set up and their setup
// packets taken.
struct Connection
{
    SOCKET server = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    ~Connection()
    {
        closesocket(client);
        closesocket(server);
    }
};

void Connect(Port& port, SOCKET listener, Connection& connection)
{
    connection.server = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_EQ(port.handle, CreateIoCompletionPort(reinterpret_cast<HANDLE>(connection.server), port.handle, 2, 0));
    std::vector<char> addresses(288);
    OVERLAPPED acceptOv {};
    ExpectIssued(AcceptEx(listener, connection.server, addresses.data(), 0, 144, 144, nullptr, &acceptOv) ? 0 : -1);
    connection.client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in any = Loopback4(0);
    ASSERT_EQ(0, bind(connection.client, reinterpret_cast<sockaddr*>(&any), sizeof any));
    ASSERT_EQ(port.handle, CreateIoCompletionPort(reinterpret_cast<HANDLE>(connection.client), port.handle, 3, 0));
    sockaddr_in target = Loopback4(PortOf(listener));
    OVERLAPPED connectOv {};
    ExpectIssued(ConnectExOf(connection.client)(connection.client, reinterpret_cast<sockaddr*>(&target),
                                                sizeof target, nullptr, 0, nullptr, &connectOv)
                     ? 0
                     : -1);
    for (int i = 0; i < 2; ++i)
    {
        OVERLAPPED* ov;
        DWORD bytes;
        ASSERT_EQ(0u, port.Next(&ov, &bytes));
    }
}

// Receives on the socket, each receive into the two buffers, until `until` bytes came or the peer's end did, and
// takes the completion of the peer's send of `sent` bytes wherever it comes among the receives' ones.
std::vector<char> ReceiveBesideASend(Port& port, SOCKET from, size_t until, const OVERLAPPED& sendOv, size_t sent)
{
    std::vector<char> received;
    char head[1000], rest[65536];
    bool sendDone = false;
    for (bool ended = false; !ended && received.size() < until;)
    {
        WSABUF incoming[2] = {{sizeof head, head}, {sizeof rest, rest}};
        OVERLAPPED receiveOv {};
        DWORD flags = 0;
        ExpectIssued(WSARecv(from, incoming, 2, nullptr, &flags, &receiveOv, nullptr));
        OVERLAPPED* ov;
        DWORD bytes;
        EXPECT_EQ(0u, port.Next(&ov, &bytes));
        if (ov == &sendOv)
        {
            EXPECT_EQ(sent, bytes);
            sendDone = true;
            EXPECT_EQ(0u, port.Next(&ov, &bytes));
        }
        if (ov != &receiveOv)
        {
            ADD_FAILURE() << "a packet of neither the send nor the receive";
            break;
        }
        received.insert(received.end(), head, head + std::min<size_t>(bytes, sizeof head));
        if (bytes > sizeof head)
            received.insert(received.end(), rest, rest + (bytes - sizeof head));
        ended = bytes == 0;
    }
    if (!sendDone)
    {
        OVERLAPPED* ov;
        DWORD bytes;
        EXPECT_EQ(0u, port.Next(&ov, &bytes));
        EXPECT_EQ(&sendOv, ov);
        EXPECT_EQ(sent, bytes);
    }
    return received;
}

TEST(Sockets, OutOfBandByteArrivesThroughItsOwnRead)
{
    Port port;
    SOCKET listener = Listener(port);
    Connection connection;
    Connect(port, listener, connection);
    const SOCKET acceptor = connection.server;
    const SOCKET client = connection.client;
    OVERLAPPED* ov;
    DWORD bytes;

    char urgent = 0;
    WSABUF oobBuffer {1, &urgent};
    DWORD flags = MSG_OOB;
    OVERLAPPED oobOv {};
    ExpectIssued(WSARecv(acceptor, &oobBuffer, 1, nullptr, &flags, &oobOv, nullptr));
    char data[] = "!";
    WSABUF sendBuffer {1, data};
    OVERLAPPED sendOv {};
    ExpectIssued(WSASend(client, &sendBuffer, 1, nullptr, MSG_OOB, &sendOv, nullptr));
    bool gotOob = false;
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_EQ(0u, port.Next(&ov, &bytes));
        if (ov == &oobOv)
        {
            gotOob = true;
            EXPECT_EQ(1u, bytes);
            DWORD resultFlags = 0;
            EXPECT_TRUE(WSAGetOverlappedResult(acceptor, &oobOv, &bytes, FALSE, &resultFlags));
            EXPECT_EQ(static_cast<DWORD>(MSG_OOB), resultFlags & MSG_OOB);
        }
    }
    EXPECT_TRUE(gotOob);
    EXPECT_EQ('!', urgent);
    closesocket(listener);
}

// A receive that came back short took all there was, and the next one waits for the next bytes rather than trying
// its call: they must reach it whether they came before it was issued or after. Urgent data ends a receive short at
// its mark with bytes behind it, and the peer's end comes with no bytes after it: the next receive takes either at
// once.
TEST(Sockets, AReceiveAfterAShortOneGetsTheBytesThatCameBeforeOrAfterIt)
{
    Port port;
    SOCKET listener = Listener(port);
    Connection connection;
    Connect(port, listener, connection);
    Connection ending;
    Connect(port, listener, ending);
    PortThreads threads(port.handle, 1);
    const auto sendText = [&](const char* text, DWORD flags, const Connection& on) {
        OVERLAPPED ov {};
        WSABUF buffer {static_cast<ULONG>(std::strlen(text)), const_cast<char*>(text)};
        ExpectIssued(WSASend(on.client, &buffer, 1, nullptr, flags, &ov, nullptr));
        EXPECT_TRUE(threads.WaitServed(&ov)) << text;
    };
    char data[64];
    OVERLAPPED receiveOv {};
    const auto issueReceive = [&](const Connection& on) {
        WSABUF buffer {sizeof data, data};
        DWORD flags = 0;
        receiveOv = OVERLAPPED {};
        ExpectIssued(WSARecv(on.server, &buffer, 1, nullptr, &flags, &receiveOv, nullptr));
    };
    const auto received = [&](const Connection& on) -> std::string {
        if (!threads.WaitServed(&receiveOv))
            return "(nothing within 10 s)";
        DWORD bytes = 0;
        DWORD flags = 0;
        EXPECT_TRUE(WSAGetOverlappedResult(on.server, &receiveOv, &bytes, FALSE, &flags));
        return bytes == 0 ? "(end)" : std::string(data, bytes);
    };

    sendText("one", 0, connection);
    issueReceive(connection);
    EXPECT_EQ("one", received(connection));
    // After: the receive waits, and the bytes' arrival is reported to it.
    issueReceive(connection);
    sendText("two", 0, connection);
    EXPECT_EQ("two", received(connection));
    // Before: the arrival was reported while no receive waited.
    sendText("three", 0, connection);
    ASSERT_TRUE(threads.AllAsleep());
    issueReceive(connection);
    EXPECT_EQ("three", received(connection));
    // Up to the urgent byte, then what follows it, with nothing arriving in between.
    sendText("abc", 0, connection);
    sendText("X", MSG_OOB, connection);
    sendText("def", 0, connection);
    ASSERT_TRUE(threads.AllAsleep());
    issueReceive(connection);
    EXPECT_EQ("abc", received(connection));
    issueReceive(connection);
    EXPECT_EQ("def", received(connection));
    // The last bytes and the end, reported together before anything waited for them.
    sendText("one", 0, ending);
    issueReceive(ending);
    EXPECT_EQ("one", received(ending));
    sendText("last", 0, ending);
    ASSERT_EQ(0, shutdown(ending.client, SD_SEND));
    ASSERT_TRUE(threads.AllAsleep());
    issueReceive(ending);
    EXPECT_EQ("last", received(ending));
    issueReceive(ending);
    EXPECT_EQ("(end)", received(ending));
    closesocket(listener);
}

TEST(Sockets, TcpInfoTellsAConnectionsStateRoundTripAndBytes)
{
    Port port;
    SOCKET listener = Listener(port);
    Connection connection;
    Connect(port, listener, connection);
    char data[4096] = {};
    WSABUF buffer {sizeof data, data};
    OVERLAPPED sendOv {}, receiveOv {};
    ExpectIssued(WSASend(connection.client, &buffer, 1, nullptr, 0, &sendOv, nullptr));
    DWORD flags = 0;
    ExpectIssued(WSARecv(connection.server, &buffer, 1, nullptr, &flags, &receiveOv, nullptr));
    OVERLAPPED* ov;
    DWORD bytes;
    ASSERT_EQ(0u, port.Next(&ov, &bytes));
    ASSERT_EQ(0u, port.Next(&ov, &bytes));

    const DWORD version = 0;
    TCP_INFO_v0 info {};
    DWORD returned = 0;
    ASSERT_EQ(0, WSAIoctl(connection.client, SIO_TCP_INFO, const_cast<DWORD*>(&version), sizeof version, &info,
                          sizeof info, &returned, nullptr, nullptr));
    EXPECT_EQ(sizeof info, returned);
    EXPECT_EQ(TCPSTATE_ESTABLISHED, info.State);
    EXPECT_GT(info.Mss, 0u);
    // The data was acknowledged, so there is a sample; a loopback round trip is far below a second.
    EXPECT_NE(0xFFFFFFFFu, info.MinRttUs);
    EXPECT_LT(info.MinRttUs, 1000000u);
    EXPECT_GE(info.RttUs, info.MinRttUs);
    EXPECT_GE(info.BytesOut, sizeof data);
    ASSERT_EQ(0, WSAIoctl(listener, SIO_TCP_INFO, const_cast<DWORD*>(&version), sizeof version, &info,
                          sizeof info, &returned, nullptr, nullptr));
    EXPECT_EQ(TCPSTATE_LISTEN, info.State);

    // Another version, a short answer area, a socket that is no TCP one.
    const DWORD later = 1;
    EXPECT_EQ(SOCKET_ERROR, WSAIoctl(connection.client, SIO_TCP_INFO, const_cast<DWORD*>(&later), sizeof later,
                                     &info, sizeof info, &returned, nullptr, nullptr));
    EXPECT_EQ(WSAEINVAL, WSAGetLastError());
    EXPECT_EQ(SOCKET_ERROR, WSAIoctl(connection.client, SIO_TCP_INFO, const_cast<DWORD*>(&version), sizeof version,
                                     &info, sizeof info - 1, &returned, nullptr, nullptr));
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    SOCKET datagram = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_EQ(SOCKET_ERROR, WSAIoctl(datagram, SIO_TCP_INFO, const_cast<DWORD*>(&version), sizeof version, &info,
                                     sizeof info, &returned, nullptr, nullptr));
    EXPECT_EQ(WSAEOPNOTSUPP, WSAGetLastError());
    closesocket(datagram);
    closesocket(listener);
}

// A write of several buffers, more than the two sockets' buffers hold, goes out in parts: while it does, the part
// of a buffer left and the buffers after it are sent in order, through to a last buffer left alone. The reads,
// each into two buffers, fill the first before the second. A few buffers and many (a write of many small pieces
// before a large one) go the same way.
TEST(Sockets, AWriteOfSeveralBuffersBeyondTheSocketsRoomArrivesWholeAndInOrder)
{
    const std::vector<size_t> layouts[] = {
        {8u << 20, 7, (8u << 20) + 1},
        {1, 2, 3, 4, 5, 6, 7, 8u << 20, 9, (8u << 20) + 3},
    };
    for (const std::vector<size_t>& sizes : layouts)
    {
        SCOPED_TRACE(sizes.size());
        Port port;
        SOCKET listener = Listener(port);
        Connection connection;
        Connect(port, listener, connection);
        std::vector<std::vector<char>> parts;
        std::vector<char> expected;
        for (size_t size : sizes)
        {
            std::vector<char> part(size);
            for (size_t i = 0; i < size; ++i)
                part[i] = static_cast<char>(((expected.size() + i) * 2654435761u) >> 13);
            expected.insert(expected.end(), part.begin(), part.end());
            parts.push_back(std::move(part));
        }
        std::vector<WSABUF> outgoing;
        for (std::vector<char>& part : parts)
            outgoing.push_back(WSABUF {static_cast<ULONG>(part.size()), part.data()});
        OVERLAPPED sendOv {};
        ExpectIssued(WSASend(connection.client, outgoing.data(), static_cast<DWORD>(outgoing.size()), nullptr, 0,
                             &sendOv, nullptr));

        const std::vector<char> received =
            ReceiveBesideASend(port, connection.server, expected.size(), sendOv, expected.size());
        ASSERT_EQ(expected.size(), received.size());
        EXPECT_TRUE(expected == received);
        closesocket(listener);
    }
}

// The end of a socket's sending comes after what it still has queued: a peer that stopped reading leaves a write
// far beyond the kernel's room waiting when the send side is shut, and then reads every byte and only then the
// end. A write issued after the shut fails meanwhile as it fails once the end went out.
TEST(Sockets, AShutSendSideSendsWhatWasQueuedBeforeItsEnd)
{
    for (const int how : {SD_SEND, SD_BOTH})
    {
        SCOPED_TRACE(how);
        Port port;
        SOCKET listener = Listener(port);
        Connection connection;
        Connect(port, listener, connection);
        std::vector<char> outgoing(32u << 20);
        for (size_t i = 0; i < outgoing.size(); ++i)
            outgoing[i] = static_cast<char>((i * 2654435761u) >> 11);
        WSABUF buffer {static_cast<ULONG>(outgoing.size()), outgoing.data()};
        OVERLAPPED sendOv {};
        ASSERT_EQ(SOCKET_ERROR, WSASend(connection.client, &buffer, 1, nullptr, 0, &sendOv, nullptr));
        ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
        ASSERT_EQ(0, shutdown(connection.client, how));
        char late = 'x';
        WSABUF lateBuffer {1, &late};
        OVERLAPPED lateOv {};
        EXPECT_EQ(SOCKET_ERROR, WSASend(connection.client, &lateBuffer, 1, nullptr, 0, &lateOv, nullptr));
        const int lateError = WSAGetLastError();

        const std::vector<char> received =
            ReceiveBesideASend(port, connection.server, SIZE_MAX, sendOv, outgoing.size());
        ASSERT_EQ(outgoing.size(), received.size());
        EXPECT_TRUE(outgoing == received);
        EXPECT_EQ(SOCKET_ERROR, WSASend(connection.client, &lateBuffer, 1, nullptr, 0, &lateOv, nullptr));
        EXPECT_EQ(lateError, WSAGetLastError());
        closesocket(listener);
    }
}

TEST(Resolver, NumericLookupsAndWindowsErrorNumbers)
{
    addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* result = nullptr;
    ASSERT_EQ(0, getaddrinfo("::1", nullptr, &hints, &result));
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(AF_INET6, result->ai_family);
    EXPECT_EQ(28u, result->ai_addrlen);
    EXPECT_EQ(AF_INET6, result->ai_addr->sa_family);
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    reinterpret_cast<sockaddr_in6*>(result->ai_addr)->sin6_port = htons(22);
    ASSERT_EQ(0, getnameinfo(result->ai_addr, static_cast<int>(result->ai_addrlen), host, sizeof host, service,
                             sizeof service, NI_NUMERICHOST | NI_NUMERICSERV));
    EXPECT_STREQ("::1", host);
    EXPECT_STREQ("22", service);
    freeaddrinfo(result);

    EXPECT_EQ(WSAHOST_NOT_FOUND, getaddrinfo("not an address", nullptr, &hints, &result));
    EXPECT_EQ(nullptr, result);
    hints.ai_flags = 0;
    EXPECT_EQ(WSAHOST_NOT_FOUND, getaddrinfo("nonexistent.invalid", nullptr, &hints, &result));

    EXPECT_EQ(htonl(0x0A000001), inet_addr("10.1"));
    EXPECT_EQ(INADDR_NONE, inet_addr("10.1.2.x"));
    in_addr address;
    address.s_addr = htonl(0xC0000207);
    EXPECT_STREQ("192.0.2.7", inet_ntoa(address));
}

TEST(Resolver, IdnToAsciiConvertsAndRejects)
{
    WCHAR out[64];
    const int n = IdnToAscii(IDN_USE_STD3_ASCII_RULES, u"caf\u00e9.example", -1, out, 64);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::u16string(u"xn--caf-dma.example"), std::u16string(out));
    EXPECT_EQ(0, IdnToAscii(IDN_USE_STD3_ASCII_RULES, u"-caf\u00e9.example", -1, out, 64));
}

TEST(Resolver, ComputerNames)
{
    WCHAR name[64];
    DWORD size = 64;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, static_cast<DWORD>(MAX_COMPUTERNAME_LENGTH));
    DWORD needed = 0;
    EXPECT_FALSE(GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    std::u16string full(needed, u'\0');
    EXPECT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, full.data(), &needed));
    EXPECT_EQ(needed, lstrlenW(full.c_str()));
}

TEST(Sockets, AnImpersonatedAccountMayNotBindAPrivilegedPort)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to bind a privileged port at all";
    unsigned start = 1024;
    if (FILE* file = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r"))
    {
        EXPECT_EQ(fscanf(file, "%u", &start), 1);
        fclose(file);
    }
    if (start == 0)
        GTEST_SKIP() << "this machine lets every account bind any port";
    HANDLE nobody = Platform::KernelObject::MakeHandle(new Platform::Token(65534, 65534, {65534}));
    // A port below the start that is free on the loopback address.
    SOCKET probe = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    USHORT low = 0;
    for (USHORT candidate = static_cast<USHORT>(std::min(start, 1000u) - 1); candidate > 500 && low == 0; --candidate)
    {
        sockaddr_in address = Loopback4(candidate);
        if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            low = candidate;
    }
    closesocket(probe);
    ASSERT_NE(low, 0);

    ASSERT_TRUE(ImpersonateLoggedOnUser(nobody));
    for (int family : {AF_INET, AF_INET6})
    {
        SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        sockaddr_in v4 = Loopback4(low);
        sockaddr_in6 v6 {};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(low);
        v6.sin6_addr.s6_addr[15] = 1;
        const sockaddr* address = family == AF_INET ? reinterpret_cast<sockaddr*>(&v4) : reinterpret_cast<sockaddr*>(&v6);
        const int length = family == AF_INET ? sizeof v4 : sizeof v6;
        EXPECT_EQ(SOCKET_ERROR, bind(s, address, length));
        EXPECT_EQ(WSAEACCES, WSAGetLastError());
        closesocket(s);
    }
    // Any port at or above the start, and a port of the system's choice, stay open to the account.
    SOCKET any = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in chosen = Loopback4(0);
    EXPECT_EQ(0, bind(any, reinterpret_cast<sockaddr*>(&chosen), sizeof chosen));
    closesocket(any);
    RevertToSelf();

    SOCKET asRoot = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in address = Loopback4(low);
    EXPECT_EQ(0, bind(asRoot, reinterpret_cast<sockaddr*>(&address), sizeof address));
    closesocket(asRoot);
    CloseHandle(nobody);
}

}

// The threads waiting on a port watch its sockets themselves. A thread that blocks in the middle of the work a
// socket brought it leaves the others watched: with two of three threads blocked, each until the next socket's
// data has been taken, the third still takes the last one's.
TEST(Sockets, ThreadsBlockedInTheirWorkLeaveThePortsOtherSocketsServed)
{
    Port port;
    SOCKET listener = Listener(port);
    constexpr int kConnections = 3;
    Connection connections[kConnections];
    // Set up on a thread of its own: a thread that took packets from the port is taken to come back for the
    // packets it posts later, and this one posts the workers' last packets below.
    std::thread([&] {
        for (Connection& connection : connections)
            Connect(port, listener, connection);
    }).join();
    for (Connection& connection : connections)
        ASSERT_NE(INVALID_SOCKET, connection.client);
    char buffers[kConnections][16];
    OVERLAPPED reads[kConnections] {};
    for (int i = 0; i < kConnections; ++i)
    {
        WSABUF buffer {sizeof buffers[i], buffers[i]};
        DWORD flags = 0;
        ExpectIssued(WSARecv(connections[i].server, &buffer, 1, nullptr, &flags, &reads[i], nullptr));
    }
    std::atomic<int> taken[kConnections] {};
    std::atomic<bool> unblocked[kConnections] {};
    std::vector<std::thread> workers;
    for (int w = 0; w < kConnections; ++w)
        workers.emplace_back([&] {
            for (;;)
            {
                OVERLAPPED* ov = nullptr;
                DWORD bytes = 0;
                ULONG_PTR key = 0;
                const DWORD error = port.Next(&ov, &bytes, &key, INFINITE);
                if (error == 0 && key == 0)
                    return;
                for (int i = 0; i < kConnections; ++i)
                {
                    if (ov != &reads[i])
                        continue;
                    taken[i] = 1;
                    // Blocked until the next connection's data is taken, or for at most ten seconds.
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (i + 1 < kConnections && taken[i + 1] == 0 && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    unblocked[i] = i + 1 == kConnections || taken[i + 1] != 0;
                }
            }
        });
    std::vector<OVERLAPPED> sends(kConnections);
    for (int i = 0; i < kConnections; ++i)
    {
        char byte = static_cast<char>('a' + i);
        WSABUF buffer {1, &byte};
        ExpectIssued(WSASend(connections[i].client, &buffer, 1, nullptr, 0, &sends[i], nullptr));
        // The next connection's data is sent once this one's is taken, so that its thread is blocked by then.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (taken[i] == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(1, taken[i].load()) << i;
    }
    for (int w = 0; w < kConnections; ++w)
        ASSERT_TRUE(PostQueuedCompletionStatus(port.handle, 0, 0, nullptr));
    for (std::thread& worker : workers)
        worker.join();
    for (int i = 0; i < kConnections; ++i)
        EXPECT_TRUE(unblocked[i].load()) << i;
    closesocket(listener);
}

// A stream socket that is not connected reports a hang-up to whatever watches it. Until something waits on it, a
// new socket on a port wakes none of the port's threads: the server makes one for each accept ahead of time.
TEST(Sockets, ASocketThatWaitsForNothingWakesNoThreadOfItsPort)
{
    Port port;
    // The first association gives the port the descriptors its threads then wait on.
    SOCKET first = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_EQ(port.handle, CreateIoCompletionPort(reinterpret_cast<HANDLE>(first), port.handle, 1, 0));
    {
        PortThreads threads(port.handle, 4);
        for (int round = 0; round < 5; ++round)
        {
            ASSERT_TRUE(threads.AllAsleep());
            const std::vector<long> before = threads.Wakes();
            SOCKET fresh = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
            ASSERT_NE(fresh, INVALID_SOCKET);
            ASSERT_EQ(port.handle, CreateIoCompletionPort(reinterpret_cast<HANDLE>(fresh), port.handle, 2, 0));
            ASSERT_TRUE(threads.AllAsleep());
            EXPECT_EQ(threads.Wakes(), before) << "a new socket woke a thread in round " << round;
            closesocket(fresh);
        }
    }
    closesocket(first);
}
