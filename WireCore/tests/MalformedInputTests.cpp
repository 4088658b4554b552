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
