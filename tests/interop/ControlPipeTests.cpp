// The control pipe of a running server, as the management provider speaks to it: length-framed requests on the
// pipe's socket, one reply per well-formed request, and the end of the connection for anything else.
#include "DravikProcess.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// One client connection that lasts as long as the object. Send puts a four-byte big-endian length
// before the body and Receive takes it off again, so the tests deal in bodies only.
class PipeClient
{
public:
    // A failed connect is recorded rather than reported, because the child process in
    // OnlyAdministratorsMayDisconnect has to tell a refused connection from one that was closed
    // later.
    PipeClient()
    {
        m_socket = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string path = TestSystemRoot() + "/pipe/Felmora/DravikSSH2";
        // The address was zeroed and the last byte is left out of the copy, so the path stays
        // terminated whatever its length.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        m_connected = connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PipeClient() { close(m_socket); }

    bool Connected() const { return m_connected; }

    // Length and body go out in one write: Request(2) travels as 00 00 00 01 02. A failed
    // assertion leaves only this function, and the caller carries on to its Receive.
    void Send(const std::string& body)
    {
        const uint32_t length = htonl(static_cast<uint32_t>(body.size()));
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        frame += body;
        ASSERT_EQ(write(m_socket, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // The next reply's body; false when the server closed the connection instead.
    bool Receive(std::string& body)
    {
        std::string length;
        if (!ReadExactly(4, length))
            return false;
        uint32_t count = 0;
        std::memcpy(&count, length.data(), 4);
        // A length of zero gives true with an empty body, so callers look at the size or the first
        // byte themselves.
        return ReadExactly(ntohl(count), body);
    }

private:
    // A stream socket may hand over a reply in pieces, hence the loop. The 20 seconds apply to
    // each wait, not to the whole read, and a timeout, the end of the stream and an error all give
    // false.
    bool ReadExactly(std::size_t count, std::string& out)
    {
        out.clear();
        char buffer[4096];
        while (out.size() < count)
        {
            pollfd entry {m_socket, POLLIN, 0};
            if (poll(&entry, 1, 20000) <= 0)
                return false;
            // Never asks for more than is still missing, otherwise reading the length would
            // swallow the start of the body.
            const ssize_t got = read(m_socket, buffer, std::min(sizeof buffer, count - out.size()));
            if (got <= 0)
                return false;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    int m_socket;
    bool m_connected = false;
};

// The body is the opcode and, when given, the session number as four big-endian bytes: opcode 1
// for session 42 is 01 00 00 00 2A. The tests use 1 to look a session up, 2 to list and 3 to
// disconnect.
std::string Request(unsigned char opcode, const unsigned* session = nullptr)
{
    std::string body(1, static_cast<char>(opcode));
    if (session != nullptr)
    {
        const uint32_t id = htonl(*session);
        body.append(reinterpret_cast<const char*>(&id), 4);
    }
    return body;
}

// The copy avoids an unaligned read, as fields follow texts of any length. The caller must know
// that four bytes exist at the offset.
uint32_t ReadUInt32(const std::string& body, std::size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, body.data() + at, 4);
    return ntohl(value);
}

// A status reply: its status and text.
void ParseStatus(const std::string& body, uint32_t& status, std::string& text)
{
    // The layout is the type byte 0x80, the status at 1, the text's length at 5 and the text from
    // 9. When an assertion fails the outputs keep the caller's values, so callers start the status
    // at a value other than the one they expect.
    ASSERT_GE(body.size(), 9u);
    ASSERT_EQ(static_cast<unsigned char>(body[0]), 0x80);
    status = ReadUInt32(body, 1);
    text = body.substr(9, ReadUInt32(body, 5));
}

// The result of connect is not looked at here: the test waits for the server to report the
// connection. The caller closes the socket.
int ConnectTo(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    return s;
}
}

TEST(ControlPipe, ListsAndFindsLoggedOnConnectionsOnly)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const int connection = ConnectTo(server.Port());
    ASSERT_TRUE(server.WaitForOutput("00002: Connection accepted")) << server.Output();

    PipeClient client;
    ASSERT_TRUE(client.Connected());
    client.Send(Request(2));
    std::string body;
    ASSERT_TRUE(client.Receive(body));
    ASSERT_EQ(static_cast<unsigned char>(body[0]), 0x81);
    // Each text follows its own length, so every offset depends on the ones before. With the
    // 10-byte name the display name's length is at 15, its 33 bytes start at 19 and the session
    // count is at 52.
    const uint32_t nameLength = ReadUInt32(body, 1);
    EXPECT_EQ(body.substr(5, nameLength), "DravikSSH2");
    const std::size_t displayAt = 5 + nameLength;
    const uint32_t displayLength = ReadUInt32(body, displayAt);
    EXPECT_EQ(body.substr(displayAt + 4, displayLength), "Felmora Software Dravik SSH2/SFTP");
    EXPECT_EQ(ReadUInt32(body, displayAt + 4 + displayLength), 0u) << "an unauthenticated connection is listed";

    // The same connection, asked for by its number, and a number nobody has: neither exists for the pipe.
    for (unsigned id : {2u, 42u})
    {
        client.Send(Request(1, &id));
        ASSERT_TRUE(client.Receive(body));
        uint32_t status = 0;
        std::string text;
        ParseStatus(body, status, text);
        EXPECT_EQ(status, 1u);
        char expected[64];
        std::snprintf(expected, sizeof expected, "Session %05u does not exist.", id);
        EXPECT_EQ(text, expected);
    }
    // Nor can it be disconnected.
    const unsigned id = 2;
    // The TCP connection is still open at this point, so the refusal is not due to its having
    // ended.
    client.Send(Request(3, &id));
    ASSERT_TRUE(client.Receive(body));
    uint32_t status = 0;
    std::string text;
    ParseStatus(body, status, text);
    EXPECT_EQ(status, 1u);
    close(connection);
    EXPECT_EQ(server.Exit(), 0);
}

TEST(ControlPipe, MalformedRequestsEndTheConnectionWithoutAReply)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const unsigned id = 7;
    // In order: an unknown opcode, a list request with a byte too many, a lookup without its
    // number and a lookup with a byte after it. Send frames each correctly, so only the body is
    // malformed.
    const std::string cases[] = {Request(4), Request(2) + "x", Request(1), Request(1, &id) + "x"};
    for (const std::string& request : cases)
    {
        // A fresh client for each case, since the server ends the connection after a malformed
        // request.
        PipeClient client;
        ASSERT_TRUE(client.Connected());
        client.Send(request);
        std::string body;
        EXPECT_FALSE(client.Receive(body)) << static_cast<int>(request[0]) << " answered";
    }
    // The pipe still serves the next client.
    PipeClient client;
    client.Send(Request(2));
    std::string body;
    EXPECT_TRUE(client.Receive(body));
    EXPECT_EQ(server.Exit(), 0);
}

TEST(ControlPipe, OnlyAdministratorsMayDisconnect)
{
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // The test's system root is its own account's alone; the other account must reach the pipe's socket.
    for (const std::string& folder : {TestSystemRoot(), TestSystemRoot() + "/pipe", TestSystemRoot() + "/pipe/Felmora"})
        chmod(folder.c_str(), 0755);
    // The child's own test failures would not reach this process, so it sends what it saw through
    // this pipe and the parent does the checking.
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(channel[0]);
        // The group goes first: once the user has changed, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        PipeClient client;
        const unsigned id = 2;
        if (client.Connected())
            client.Send(Request(3, &id));
        std::string body;
        const bool answered = client.Connected() && client.Receive(body);
        // Either the raw reply or a word. Both words are shorter than the 9 bytes ParseStatus
        // demands, so "closed" fails there.
        const std::string report = answered ? body : std::string(client.Connected() ? "closed" : "refused");
        if (write(channel[1], report.data(), report.size()) < 0)
            _exit(4);
        // Leaves without running destructors, as the child holds a copy of the parent's server
        // object.
        _exit(0);
    }
    // While this process kept the writing end open, the read loop below would never meet the end
    // of the pipe.
    close(channel[1]);
    std::string report;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<std::size_t>(got));
    close(channel[0]);
    waitpid(child, nullptr, 0);
    ASSERT_NE(report, "refused") << "the pipe refuses other accounts outright";
    uint32_t status = 0;
    std::string text;
    ParseStatus(report, status, text);
    // No connection was made in this test, so session 2 does not exist, yet the answer is 2 and
    // not the 1 of an absent session: the missing right counts first.
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(server.Exit(), 0);
}

TEST(ControlPipe, RootDisconnectsALoggedOnConnection)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount account;
    ASSERT_TRUE(account.Made());
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // A paramiko client that logs on and waits until the server ends its connection.
    const std::string script = TestSystemRoot() + "/held.py";
    const std::string out = TestSystemRoot() + "/held.txt";
    {
        std::ofstream file(script);
        file << "import sys, time, paramiko\n"
                "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                "t.start_client(timeout=10)\n"
                "t.auth_password(sys.argv[2], sys.argv[3])\n"
                "print('in', flush=True)\n"
                "deadline = time.time() + 60\n"
                "while t.is_active() and time.time() < deadline:\n"
                "    time.sleep(0.1)\n"
                "print('closed' if not t.is_active() else 'still up', flush=True)\n";
    }
    std::string ignored;
    // Runs in the background, so that the test can go on while the client stays connected; its
    // progress is read from the output file.
    RunShell("/usr/bin/python3 " + script + " " + std::to_string(server.Port()) + " " + account.Name() + " '" +
                 account.Password() + "' > " + out + " 2>&1 &",
             ignored);
    std::string held;
    ASSERT_TRUE(WaitUntil([&] {
        RunShell("cat " + out, held);
        return held.find("in\n") != std::string::npos;
    })) << held << server.Output();

    PipeClient client;
    ASSERT_TRUE(client.Connected());
    std::string body;
    // The client may know of its logon before the server lists it, so the request is repeated on
    // the same connection until the count is 1.
    EXPECT_TRUE(WaitUntil([&] {
        client.Send(Request(2));
        if (!client.Receive(body))
            return false;
        const uint32_t nameLength = ReadUInt32(body, 1);
        const std::size_t countAt = 5 + nameLength + 4 + ReadUInt32(body, 5 + nameLength);
        return ReadUInt32(body, countAt) == 1;
    })) << "the logged-on connection is listed";

    const unsigned id = 2;
    client.Send(Request(3, &id));
    ASSERT_TRUE(client.Receive(body));
    // Starts at 1 so that a reply that could not be parsed does not pass for success.
    uint32_t status = 1;
    std::string text;
    ParseStatus(body, status, text);
    EXPECT_EQ(status, 0u) << text;
    // The client prints "closed" only once its transport has ended; if its 60 seconds run out
    // first it prints "still up", which does not match.
    EXPECT_TRUE(WaitUntil([&] {
        RunShell("cat " + out, held);
        return held.find("closed") != std::string::npos;
    })) << held << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}
