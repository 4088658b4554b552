// Malformed input from a raw socket ends the connection with a disconnect, never a crash.

#include "InteropFixture.h"

#include "SSH2/ServerTransportEngine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using Engine = SSH2::ServerTransportEngine;

// An unencrypted packet as the first key exchange carries it: block size 8, at least 4 bytes of padding.
std::string PlainPacket(const std::string& payload)
{
    std::size_t padding = 8 - (5 + payload.size()) % 8;
    if (padding < 4)
        padding += 8;
    std::uint32_t length = static_cast<std::uint32_t>(1 + payload.size() + padding);
    std::string packet = {char(length >> 24), char(length >> 16), char(length >> 8), char(length),
                          char(padding)};
    return packet + payload + std::string(padding, '\0');
}

class RawClient : public interop::InteropTest
{
protected:
    // Connects, exchanges identifications, sends the bytes, and answers everything the server sent until it
    // closed the connection (or 10 seconds passed).
    std::string Exchange(const std::string& bytes, bool sendIdentification = true)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_server.Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::string data = (sendIdentification ? std::string("SSH-2.0-RawTest\r\n") : std::string()) + bytes;
        EXPECT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
        shutdown(fd, SHUT_WR);
        std::string received;
        char buffer[4096];
        for (;;)
        {
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 10000) <= 0)
                break;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
        return received;
    }

    // The message types of the unencrypted packets after the server's identification line.
    static std::vector<int> PlainTypes(const std::string& received)
    {
        std::vector<int> types;
        std::size_t at = received.find("\r\n");
        if (at == std::string::npos)
            return types;
        at += 2;
        while (at + 6 <= received.size())
        {
            auto byte = [&](std::size_t i) { return static_cast<unsigned char>(received[i]); };
            std::uint32_t length = (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
            types.push_back(byte(at + 5));
            at += 4 + length;
        }
        return types;
    }
};

TEST_F(RawClient, MalformedInputEndsWithADisconnect)
{
    const std::string kexInitPrefix = std::string(1, '\x14') + std::string(16, 'c');
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"huge packet length", std::string("\xff\xff\xff\xf0\x04", 5) + std::string(64, 'x')},
        {"packet length below the minimum", std::string("\x00\x00\x00\x01\x00", 5) + std::string(8, 'x')},
        {"length not a multiple of the block", std::string("\x00\x00\x00\x0d\x04", 5) + std::string(16, 'x')},
        {"padding longer than the packet", std::string("\x00\x00\x00\x0c\xc8", 5) + std::string(16, 'x')},
        {"padding shorter than four bytes", std::string("\x00\x00\x00\x0c\x02", 5) + std::string(16, 'x')},
        {"key exchange reply before KEXINIT", PlainPacket(std::string("\x1e\x00\x00\x00\x20", 5) + std::string(32, 'k'))},
        {"NEWKEYS before KEXINIT", PlainPacket("\x15")},
        {"truncated KEXINIT", PlainPacket(kexInitPrefix + std::string("\x00\x00\x01\x00", 4))},
        {"service request before key exchange", PlainPacket(std::string("\x05\x00\x00\x00\x0cssh-userauth", 17))},
    };
    int connections = 0;
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        std::vector<int> types = PlainTypes(Exchange(test.bytes));
        ASSERT_TRUE(m_server.WaitForConnections(++connections, 10000));
        TestServer::Outcome outcome = m_server.LastOutcome();
        EXPECT_TRUE(outcome.closed);
        EXPECT_NE(outcome.messageId, 0u);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), 20);
        EXPECT_EQ(types.back(), 1);
    }
}

TEST_F(RawClient, RefusesAClientThatIsNotSsh)
{
    std::string received = Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", false);
    ASSERT_TRUE(m_server.WaitForConnections(1, 10000));
    EXPECT_TRUE(m_server.LastOutcome().closed);
    EXPECT_EQ(m_server.LastOutcome().messageId, Engine::kMalformedPacketId);
}

TEST_F(RawClient, TruncatedPacketEndsAsALostConnection)
{
    Exchange(std::string("\x00\x00\x01\x04\x04", 5) + "partial", true);
    ASSERT_TRUE(m_server.WaitForConnections(1, 10000));
    TestServer::Outcome outcome = m_server.LastOutcome();
    EXPECT_TRUE(outcome.closed);
    EXPECT_NE(outcome.messageId, Engine::kMalformedPacketId);
}
}

namespace
{
using AuthenticatedClient = interop::InteropTest;

// After logging in over the real encrypted transport, a client sends one cut-short message on its open channel, or
// makes a channel's handler fail. Only that connection ends, every object of it is freed, and the server goes on.
TEST_F(AuthenticatedClient, CutChannelMessagesAndHandlerFaultsEndOnlyTheirConnection)
{
    std::string script = TestFolder() + "/cut.py";
    std::ofstream(script) << R"(import sys, time, paramiko
from paramiko.message import Message
transport = paramiko.Transport(("127.0.0.1", int(sys.argv[1])))
transport.connect(username="tester", password="test")
channel = transport.open_session()
message = Message()
case = sys.argv[2]
if case == "fault":
    try:
        channel.exec_command("fault")
    except Exception:
        pass
else:
    message.add_byte(bytes([{"window": 93, "data": 94, "request": 98}[case]]))
    message.add_int(channel.remote_chanid)
    if case == "data":
        message.add_int(100)
        message.add_bytes(b"abc")
    elif case == "request":
        message.add_string("exec")
    transport._send_user_message(message)
deadline = time.time() + 10
while transport.is_active() and time.time() < deadline:
    time.sleep(0.05)
print("open" if transport.is_active() else "closed")
)";
    struct Case
    {
        const char* name;
        DWORD messageId;
        const char* text;
    };
    const Case cases[] = {
        {"window", Engine::kMalformedPacketId, "malformed packet"},
        {"data", Engine::kMalformedPacketId, "malformed packet"},
        {"request", Engine::kMalformedPacketId, "malformed packet"},
        {"fault", Engine::kInternalFaultId, "failed on purpose"},
    };
    int connections = 0;
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        CommandResult result =
            RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_server.Port()) + " " + test.name, 60);
        EXPECT_EQ(result.output, "closed\n");
        ASSERT_TRUE(m_server.WaitForConnections(++connections, 10000));
        TestServer::Outcome outcome = m_server.LastOutcome();
        EXPECT_TRUE(outcome.authenticated);
        EXPECT_EQ(outcome.messageId, test.messageId);
        EXPECT_NE(outcome.text.find(test.text), std::string::npos) << outcome.text;
    }
    CommandResult after = Ssh("", "echo still serving");
    EXPECT_EQ(after.output, "still serving\n");
    EXPECT_TRUE(m_server.WaitForSessionsGone(10000)) << "a connection was never freed";
}
}
