// A client's opening bytes (its identification line and first packets) get the same answer however the network
// cuts them: whole, in two at every place, byte by byte, and through a real socket in pieces written apart.

#include "ClientOpenings.h"
#include "TestServer.h"
#include "TestTools.h"

#include "SSH2/HostKeys.h"
#include "SSH2/SSHBuffer.h"
#include "SSH2/ServerTransportEngine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace
{
using Engine = SSH2::ServerTransportEngine;

// The message types of the unencrypted packets after the identification line, up to NEWKEYS or DISCONNECT (what
// follows NEWKEYS is encrypted). The line goes into line.
std::vector<int> PlainTypes(const std::string& bytes, std::string* line = nullptr)
{
    std::vector<int> types;
    std::size_t at = bytes.find("\r\n");
    if (at == std::string::npos)
        return types;
    if (line != nullptr)
        *line = bytes.substr(0, at);
    at += 2;
    while (at + 6 <= bytes.size())
    {
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
        const std::uint32_t length = (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
        if (at + 4 + length > bytes.size())
            break;
        types.push_back(static_cast<int>(byte(at + 5)));
        at += 4 + length;
        if (types.back() == 21 || types.back() == 1)
            break;
    }
    return types;
}

// What the server sent and where the connection stands after the client's bytes.
struct Answer
{
    std::vector<int> types;
    bool closed = false;
    DWORD closeId = 0;
    std::string closeText;
    std::string clientVersion;
    std::string kex; // the agreed exchange method and host key algorithm
    std::string events; // what the owner was told of the exchange, in order

    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer)
{
    out << "types";
    for (int type : answer.types)
        out << ' ' << type;
    return out << (answer.closed ? ", closed " : ", open ") << std::hex << answer.closeId << std::dec << " '"
               << answer.closeText << "', client '" << answer.clientVersion << "', " << answer.kex << ", told '"
               << answer.events << "'";
}

class Recorder final : public Engine::Events
{
public:
    void OnOutputReady() override {}
    void OnKeyExchangeReplied() override { Tell("replied"); }
    void OnKeyExchangeComplete() override { Tell("completed"); }
    void OnAuthenticated() override {}
    void OnDebug(unsigned, const std::string&) override {}
    void OnClosed(DWORD messageId, const std::string& text, bool) override
    {
        closeId = messageId;
        closeText = text;
    }

    DWORD closeId = 0;
    std::string closeText;
    std::string events;

private:
    void Tell(const char* event) { events += (events.empty() ? "" : " ") + std::string(event); }
};

// A fresh engine given the bytes in pieces that end at the cuts (ascending): until it says the connection is over.
// In place, as the transport gives them: each piece follows the bytes the engine left to its caller last time.
Answer Deliver(const std::string& bytes, const std::vector<std::size_t>& cuts, bool inPlace)
{
    Recorder events;
    Answer answer;
    {
        Engine::Config config;
        config.kexMethods = client_openings::kKeyExchange;
        Engine engine(events, config);
        engine.Start();
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        std::size_t at = 0;
        std::vector<std::size_t> ends = cuts;
        ends.push_back(bytes.size());
        std::string kept;
        for (std::size_t end : ends)
        {
            if (inPlace)
            {
                const std::string pending = kept + bytes.substr(at, end - at);
                std::size_t unconsumed = 0;
                const bool open = engine.ReceiveInPlace(reinterpret_cast<const std::uint8_t*>(pending.data()),
                                                        pending.size(), unconsumed);
                kept = pending.substr(pending.size() - unconsumed);
                if (!open)
                    break;
            }
            else if (!engine.Receive(data + at, end - at))
                break;
            at = end;
        }
        SSH2::SSHBuffer out;
        engine.TakeOutput(out);
        answer.types = PlainTypes(std::string(reinterpret_cast<const char*>(out.GetDataPointer()), out.GetDataLength()));
        answer.closed = engine.IsClosed();
        answer.clientVersion = engine.GetClientVersion();
        answer.kex = engine.GetNegotiated(0) + " " + engine.GetNegotiated(1);
    }
    answer.closeId = events.closeId;
    answer.closeText = events.closeText;
    answer.events = events.events;
    return answer;
}

class OpeningBytes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SSH2::RemoveAllHostKeys();
        ASSERT_TRUE(SSH2::LoadHostKey(MakeKey("host_ed25519", "ed25519")));
    }

    // The test server, offering the exchange methods of the recorded openings.
    static bool StartServer(TestServer& server)
    {
        Engine::Config config;
        config.kexMethods = client_openings::kKeyExchange;
        return server.Start(config);
    }
};

// Where the opening's identification line and each of its packets end, the line found from `from` on.
std::vector<std::size_t> Boundaries(const std::string& bytes, std::size_t from)
{
    std::vector<std::size_t> ends {bytes.find('\n', from) + 1};
    while (ends.back() + 4 <= bytes.size())
        ends.push_back(ends.back() + 4 +
                       SSH2::SSHBuffer::LoadUint32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + ends.back()));
    return ends;
}

TEST_F(OpeningBytes, EveryCutOfARealClientsOpeningGetsTheAnswerOfTheWhole)
{
    using namespace client_openings;
    const std::string paramiko = FromHex(kParamikoOpening);
    const std::string openSsh = FromHex(kOpenSshOpening);
    std::string bareNewline = openSsh;
    bareNewline.erase(bareNewline.find("\r\n"), 1);
    struct Case
    {
        const char* name;
        std::string before; // lines the client sends before its identification
        std::string opening;
        bool accepted;
    };
    const Case cases[] = {
        {"paramiko", "", paramiko, true},
        {"OpenSSH", "", openSsh, true},
        {"identification ending in a bare LF", "", bareNewline, true},
        // Only a server may send lines before its identification: every cut ends it the same way.
        {"a line before the identification", "Hello there\r\n", paramiko, false},
    };
    for (bool inPlace : {false, true})
    {
        for (const Case& test : cases)
        {
            SCOPED_TRACE(std::string(test.name) + (inPlace ? ", in place" : ", copied"));
            const auto Deliver = [inPlace](const std::string& bytes, const std::vector<std::size_t>& cuts) {
                return ::Deliver(bytes, cuts, inPlace);
            };
            const std::string bytes = test.before + test.opening;
            const Answer whole = Deliver(bytes, {});
            if (test.accepted)
            {
                // KEXINIT, the exchange's reply and NEWKEYS; the identification is the line without its ending.
                EXPECT_EQ(whole.types, (std::vector<int> {20, 31, 21})) << whole;
                EXPECT_FALSE(whole.closed) << whole;
                EXPECT_EQ(whole.clientVersion, bytes.substr(0, bytes.find_first_of("\r\n")));
            }
            else
            {
                // The server's KEXINIT waits for the client's identification: a refused line gets the DISCONNECT
                // alone.
                EXPECT_EQ(whole.types, (std::vector<int> {1})) << whole;
                EXPECT_EQ(whole.closeText, "protocol version not supported") << whole;
            }
            // Two pieces at every place up to the end of KEXINIT (the line's CR and LF apart among them), where no
            // exchange is computed; then the whole opening cut around each line and packet end, and byte by byte.
            const std::vector<std::size_t> ends = Boundaries(bytes, test.before.size());
            const std::string throughKexInit = bytes.substr(0, ends.at(1));
            const Answer kexInitWhole = Deliver(throughKexInit, {});
            std::vector<std::size_t> differing;
            for (std::size_t cut = 1; cut < throughKexInit.size(); ++cut)
                if (!(Deliver(throughKexInit, {cut}) == kexInitWhole))
                    differing.push_back(cut);
            for (std::size_t end : ends)
                for (std::size_t cut = end > 6 ? end - 6 : 1; cut <= end + 6 && cut < bytes.size(); ++cut)
                    if (!(Deliver(bytes, {cut}) == whole))
                        differing.push_back(cut);
            EXPECT_TRUE(differing.empty())
                << differing.size() << " cuts differ, the first at byte " << differing.front();
            std::vector<std::size_t> everyByte;
            for (std::size_t cut = 1; cut < bytes.size(); ++cut)
                everyByte.push_back(cut);
            EXPECT_EQ(Deliver(bytes, everyByte), whole);
        }
    }
}

// The test server, given pieces through a socket that writes each on its own (TCP_NODELAY), after a pause that lets
// it leave as a segment of its own; the server's answer is read up to its NEWKEYS or DISCONNECT, or the end.
// A connection to the test server's loopback port; -1 when refused.
int ConnectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    close(fd);
    return -1;
}

std::vector<int> Exchange(int port, const std::string& bytes, const std::vector<std::size_t>& cuts, std::string& line)
{
    const int fd = ConnectTo(port);
    EXPECT_GE(fd, 0);
    std::size_t at = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (std::size_t end : ends)
    {
        EXPECT_EQ(send(fd, bytes.data() + at, end - at, MSG_NOSIGNAL), static_cast<ssize_t>(end - at));
        at = end;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string received;
    std::vector<int> types;
    char buffer[4096];
    while (types.empty() || (types.back() != 21 && types.back() != 1))
    {
        pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, 30000) <= 0)
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
        types = PlainTypes(received, &line);
    }
    close(fd);
    return types;
}

TEST_F(OpeningBytes, PiecesWrittenApartToASocketGetTheAnswerOfTheWhole)
{
    using namespace client_openings;
    TestServer server;
    ASSERT_TRUE(StartServer(server));
    int connections = 0;
    for (const char* hex : {kParamikoOpening, kOpenSshOpening})
    {
        const std::string bytes = FromHex(hex);
        const std::size_t line = bytes.find("\r\n") + 2;
        const std::size_t kexInit =
            line + 4 + SSH2::SSHBuffer::LoadUint32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + line);
        // Inside "SSH-", between CR and LF, inside KEXINIT's length and its payload, on each packet's boundary and
        // inside the next packet's length; then the identification and KEXINIT's start a byte at a time.
        std::vector<std::size_t> byteByByte;
        for (std::size_t cut = 1; cut < line + 24; ++cut)
            byteByByte.push_back(cut);
        const std::vector<std::size_t> cutLists[] = {
            {2, line - 1, line + 2, line + 100, kexInit, kexInit + 3},
            byteByByte,
        };
        for (const std::vector<std::size_t>& cuts : cutLists)
        {
            SCOPED_TRACE(bytes.substr(0, line - 2) + ", " + std::to_string(cuts.size() + 1) + " pieces");
            std::string serverLine;
            EXPECT_EQ(Exchange(server.Port(), bytes, cuts, serverLine), (std::vector<int> {20, 31, 21}));
            EXPECT_EQ(serverLine.rfind("SSH-2.0-", 0), 0u) << serverLine;
            ASSERT_TRUE(server.WaitForConnections(++connections, 30000));
            const TestServer::Outcome outcome = server.LastOutcome();
            EXPECT_TRUE(outcome.closed);
            EXPECT_NE(outcome.messageId, Engine::kMalformedPacketId) << outcome.text;
        }
    }
}

// A client that reads the server's line before it sends its own (a scanner, a small device) finds the line alone;
// the server's KEXINIT follows the client's identification, and the exchange goes on from there.
TEST_F(OpeningBytes, TheServersKexInitWaitsForTheClientsIdentification)
{
    using namespace client_openings;
    TestServer server;
    ASSERT_TRUE(StartServer(server));
    const int fd = ConnectTo(server.Port());
    ASSERT_GE(fd, 0);
    // Reads what comes within the time: how many bytes, or -1 once the connection ended.
    std::string received;
    const auto readFor = [&](int milliseconds) -> long {
        char buffer[4096];
        long got = 0;
        pollfd wait = {fd, POLLIN, 0};
        while (poll(&wait, 1, milliseconds) > 0)
        {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return -1;
            received.append(buffer, static_cast<std::size_t>(n));
            got += n;
            milliseconds = 0;
        }
        return got;
    };
    while (received.find("\r\n") == std::string::npos)
        ASSERT_GT(readFor(30000), 0) << received;
    // Nothing follows the line while the client has not sent its own.
    ASSERT_EQ(readFor(500), 0);
    EXPECT_EQ(received.substr(received.find("\r\n")), "\r\n") << received.size() << " bytes";
    EXPECT_EQ(received.rfind("SSH-2.0-", 0), 0u) << received;

    const std::string opening = FromHex(kOpenSshOpening);
    const std::size_t line = opening.find("\r\n") + 2;
    ASSERT_EQ(send(fd, opening.data(), line, MSG_NOSIGNAL), static_cast<ssize_t>(line));
    while (PlainTypes(received).empty())
        ASSERT_GT(readFor(30000), 0) << received.size() << " bytes";
    EXPECT_EQ(PlainTypes(received), (std::vector<int> {20}));
    ASSERT_EQ(send(fd, opening.data() + line, opening.size() - line, MSG_NOSIGNAL),
              static_cast<ssize_t>(opening.size() - line));
    while (PlainTypes(received).size() < 3)
        ASSERT_GT(readFor(30000), 0) << received.size() << " bytes";
    EXPECT_EQ(PlainTypes(received), (std::vector<int> {20, 31, 21}));
    close(fd);
    ASSERT_TRUE(server.WaitForConnections(1, 30000));
}

// The owner hears that the exchange has been answered while the client's NEWKEYS is still to come (a client holds
// it back while its user decides whether to trust the host key), and that it completed once it has come.
TEST_F(OpeningBytes, TheExchangesReplyIsToldBeforeTheClientsNewKeys)
{
    const std::string opening = client_openings::FromHex(client_openings::kOpenSshOpening);
    const std::vector<std::size_t> ends = Boundaries(opening, 0);
    // The identification, KEXINIT and the exchange's init; NEWKEYS is the last packet.
    const Answer withheld = Deliver(opening.substr(0, ends.at(ends.size() - 2)), {}, false);
    EXPECT_EQ(withheld.types, (std::vector<int> {20, 31, 21})) << withheld;
    EXPECT_EQ(withheld.events, "replied") << withheld;
    EXPECT_EQ(Deliver(opening, {}, false).events, "replied completed");
}
}
