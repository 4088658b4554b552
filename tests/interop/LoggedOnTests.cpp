// What a logged-on user meets: TCP forwarding both ways, the per-user connection limit, the deny-hosts count of
// wrong passwords, and the control pipe's view of the connection. Real accounts and PAM; skipped without root.
#include "BackgroundCommand.h"
#include "DravikProcess.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// A loopback service that echoes each connection's bytes back, or, counting, reads to the end of the connection
// and then answers how many bytes came.
class EchoService
{
public:
    explicit EchoService(bool counting = false)
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_socket, 16);
        socklen_t length = sizeof address;
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, counting] {
            for (;;)
            {
                const int client = accept(m_socket, nullptr, nullptr);
                if (client < 0)
                    return;
                std::thread([client, counting] {
                    char buffer[4096];
                    ssize_t got = 0;
                    std::size_t total = 0;
                    while ((got = read(client, buffer, sizeof buffer)) > 0)
                    {
                        total += static_cast<std::size_t>(got);
                        if (!counting && write(client, buffer, static_cast<std::size_t>(got)) != got)
                            break;
                    }
                    const std::string count = std::to_string(total) + "\n";
                    if (counting && write(client, count.data(), count.size()) < 0)
                        total = 0;
                    close(client);
                }).detach();
            }
        });
    }
    ~EchoService()
    {
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        m_thread.join();
    }
    int Port() const { return m_port; }

private:
    int m_socket;
    int m_port;
    std::thread m_thread;
};

class LoggedOn : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!TestAccount::Available())
            GTEST_SKIP() << "needs root and the account tools";
        m_pam = std::make_unique<TestPamService>();
        m_account = std::make_unique<TestAccount>();
        ASSERT_TRUE(m_account->Made());
        m_askpass = TestSystemRoot() + "/askpass";
        SetPassword(m_account->Password());
    }

    void SetPassword(const std::string& password)
    {
        std::ofstream file(m_askpass, std::ios::trunc);
        file << "#!/bin/sh\necho '" << password << "'\n";
        file.close();
        chmod(m_askpass.c_str(), 0700);
    }

    // The OpenSSH client as the test's account with a password, from a loopback source address.
    std::string Ssh(int port, const std::string& source, const std::string& arguments)
    {
        // The first value of an option counts: these come before the common ones.
        return "SSH_ASKPASS='" + m_askpass +
               "' SSH_ASKPASS_REQUIRE=force DISPLAY=:0 setsid ssh -o BatchMode=no -o PreferredAuthentications=password "
               "-o NumberOfPasswordPrompts=1 " +
               SshOptions(port) + " -b " + source + " -l " + m_account->Name() + " " + arguments;
    }

    std::unique_ptr<TestPamService> m_pam;
    std::unique_ptr<TestAccount> m_account;
    std::string m_askpass;
};

// Connects to a loopback port (IPv4 or IPv6 text), sends the text and reads the same number of bytes back.
std::string EchoThrough(const char* host, int port, const std::string& text)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0)
        return {};
    const int s = socket(found->ai_family, SOCK_STREAM, 0);
    std::string answer;
    if (connect(s, found->ai_addr, found->ai_addrlen) == 0 &&
        write(s, text.data(), text.size()) == static_cast<ssize_t>(text.size()))
    {
        char buffer[4096];
        pollfd entry {s, POLLIN, 0};
        while (answer.size() < text.size() && poll(&entry, 1, 20000) > 0)
        {
            const ssize_t got = read(s, buffer, sizeof buffer);
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(s);
    freeaddrinfo(found);
    return answer;
}
}

TEST_F(LoggedOn, PasswordLogonAndStdioForwarding)
{
    EchoService echo;
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    std::string output;
    const int status = RunShell("echo through-the-tunnel | " +
                                    Ssh(server.Port(), "127.0.0.50", "-W 127.0.0.1:" + std::to_string(echo.Port()) +
                                                                         " 127.0.0.1"),
                                output);
    EXPECT_NE(output.find("through-the-tunnel"), std::string::npos) << status << output << server.Output();
    EXPECT_TRUE(server.WaitForOutput("Starting port forward to 127.0.0.1:" + std::to_string(echo.Port())))
        << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}

TEST_F(LoggedOn, AForwardDeliversEveryByteBeforeItsEnd)
{
    // The window granted back as the target takes the bytes never runs dry, however small it is.
    const struct
    {
        unsigned window;
        unsigned maximumPacket;
        const char* bytes;
    } cases[] = {{0, 0, "67108864"}, {3000, 1024, "4194304"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.window);
        SetConfigDword("Port Forward Receive Window", c.window);
        SetConfigDword("Port Forward Max Packet", c.maximumPacket);
        EchoService counter(true);
        DravikProcess server;
        server.Start();
        ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
        // The client's EOF arrives while the server still writes to the target: it must wait for those bytes.
        std::string output;
        RunShell(std::string("head -c ") + c.bytes + " /dev/zero | " +
                     Ssh(server.Port(), "127.0.0.65", "-W 127.0.0.1:" + std::to_string(counter.Port()) + " 127.0.0.1"),
                 output);
        EXPECT_EQ(output, std::string(c.bytes) + "\n") << server.Output();
        EXPECT_EQ(server.Exit(), 0);
    }
}

TEST_F(LoggedOn, LocalForwardWorksAndARemoteForwardWithoutTheRightFailsAlone)
{
    EchoService echo;
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const int local = FreePort();
    const std::string command = Ssh(server.Port(), "127.0.0.51",
                                    "-N -L " + std::to_string(local) + ":127.0.0.1:" + std::to_string(echo.Port()) +
                                        " -R 0:127.0.0.1:" + std::to_string(echo.Port()) + " 127.0.0.1") +
                                "";
    BackgroundCommand client("env " + command, "/dev/null");
    // The default access list does not grant "remoteforward": the request fails, the connection stays.
    ASSERT_TRUE(server.WaitForOutput("Remote forward access denied")) << server.Output();
    EXPECT_TRUE(WaitUntil([&] { return EchoThrough("127.0.0.1", local, "local") == "local"; })) << server.Output();
    EXPECT_EQ(server.CountInOutput("Connection closed"), 0) << server.Output();
    client.Stop();
    EXPECT_EQ(server.Exit(), 0);
}

TEST_F(LoggedOn, TheThirdConnectionOverTheUserLimitIsRefused)
{
    SetConfigDword("Maximum Connections Per User", 2);
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // Each held connection runs a program of the account's: once both run, both are logged on.
    const std::string running = "pgrep -c -u " + m_account->Name() + " -x sleep";
    const auto programsRunning = [&] {
        std::string count;
        RunShell(running, count);
        return count;
    };
    std::vector<std::unique_ptr<BackgroundCommand>> held;
    for (const char* source : {"127.0.0.52", "127.0.0.53"})
        held.push_back(
            std::make_unique<BackgroundCommand>("env " + Ssh(server.Port(), source, "127.0.0.1 sleep 600"), "/dev/null"));
    ASSERT_TRUE(WaitUntil([&] { return programsRunning() == "2\n"; })) << programsRunning() << server.Output();
    std::string output;
    EXPECT_NE(RunShell(Ssh(server.Port(), "127.0.0.54", "127.0.0.1 true"), output), 0);
    EXPECT_NE(output.find("exceeded the per user connection limit"), std::string::npos) << output;
    // Once one of the first two has gone, a new logon is admitted again. A connection's end is logged after it
    // has left the count: as closed, or (the client's own disconnect) as aborted.
    const auto ends = [&] {
        return server.CountInOutput("Connection closed") + server.CountInOutput("aborted with a disconnect packet");
    };
    // The refused one's end comes first, and may be logged after its client has gone.
    ASSERT_TRUE(WaitUntil([&] { return ends() == 1; })) << server.Output();
    held[0]->Stop();
    ASSERT_TRUE(WaitUntil([&] { return ends() == 2; })) << server.Output();
    std::string fourth;
    EXPECT_EQ(RunShell(Ssh(server.Port(), "127.0.0.55", "127.0.0.1 true"), fourth), 0) << fourth << server.Output();
    EXPECT_EQ(fourth.find("exceeded"), std::string::npos) << fourth;
    held[1]->Stop();
    EXPECT_EQ(server.Exit(), 0);
}

TEST_F(LoggedOn, WrongPasswordsPutTheAddressOnTheDenyList)
{
    const std::string path = TestSystemRoot() + "/denyhosts.txt";
    SetConfigDword("Deny Host After Failure", 1);
    SetConfigDword("Deny Host After Failure Count", 3);
    SetConfigString("Deny Hosts File", path);
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    SetPassword("not-the-password");
    std::string output;
    for (int i = 0; i < 3; ++i)
        RunShell(Ssh(server.Port(), "127.0.0.60", "-N 127.0.0.1"), output);
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream file(path);
        std::string line;
        return static_cast<bool>(std::getline(file, line)) && line.rfind("127.0.0.60 # Failure Count: 3, Time: ", 0) == 0;
    })) << server.Output();
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
    // The next connection from that address is dropped before the server says a word; another address is not.
    EXPECT_EQ(ReadAllFrom("127.0.0.60", server.Port()), "");
    EXPECT_EQ(ReadAllFrom("127.0.0.61", server.Port(), 1).rfind("SSH-2.0-", 0), 0u);
    EXPECT_EQ(server.Exit(), 0);
}

TEST_F(LoggedOn, RemoteForwardsListenAndCancel)
{
    SetConfigMultiString("Access Control", {"Everyone,allow,login remoteforward"});
    EchoService echo;
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const int fixed = FreePort();
    const int localhost = FreePort();
    const std::string target = ":127.0.0.1:" + std::to_string(echo.Port());
    // An address, a port the server picks ("-R 0:", which OpenSSH asks for on "localhost") and "localhost", which
    // the server binds on ::1 alone.
    const std::string command =
        Ssh(server.Port(), "127.0.0.56",
            "-N -v -o ExitOnForwardFailure=yes -R 127.0.0.1:" + std::to_string(fixed) + target + " -R 0" + target +
                " -R localhost:" + std::to_string(localhost) + target + " 127.0.0.1");
    BackgroundCommand forwarding("env " + command, TestSystemRoot() + "/remote.txt");
    EXPECT_TRUE(WaitUntil([&] { return EchoThrough("127.0.0.1", fixed, "fixed") == "fixed"; })) << server.Output();
    EXPECT_TRUE(WaitUntil([&] { return EchoThrough("::1", localhost, "six") == "six"; })) << server.Output();
    EXPECT_EQ(EchoThrough("127.0.0.1", localhost, "four"), "");
    std::string client;
    ASSERT_TRUE(WaitUntil([&] {
        RunShell("cat " + TestSystemRoot() + "/remote.txt", client);
        return client.find("Allocated port ") != std::string::npos;
    })) << client;
    const int allocated = std::stoi(client.substr(client.find("Allocated port ") + 15));
    EXPECT_EQ(EchoThrough("::1", allocated, "picked"), "picked") << client;
    forwarding.Stop();
    // The listeners go with the connection.
    EXPECT_TRUE(WaitUntil([&] { return EchoThrough("127.0.0.1", fixed, "gone").empty(); }));

    // paramiko asks for a forward and cancels it on a connection that stays up.
    const std::string script = TestSystemRoot() + "/cancel.py";
    std::ofstream(script) << "import socket, sys, time, paramiko\n"
                             "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                             "t.start_client(timeout=10)\n"
                             "t.auth_password(sys.argv[2], sys.argv[3])\n"
                             "port = t.request_port_forward('127.0.0.1', 0)\n"
                             "probe = socket.create_connection(('127.0.0.1', port), 5)\n"
                             "t.accept(10).close()\n"
                             "probe.close()\n"
                             "print('listening')\n"
                             "t.cancel_port_forward('127.0.0.1', port)\n"
                             "time.sleep(0.5)\n"
                             "try:\n"
                             "    socket.create_connection(('127.0.0.1', port), 5).close()\n"
                             "    print('still listening')\n"
                             "except OSError:\n"
                             "    print('cancelled')\n"
                             "print('up' if t.is_active() else 'down')\n"
                             "t.close()\n";
    std::string output;
    RunShell("/usr/bin/python3 " + script + " " + std::to_string(server.Port()) + " " + m_account->Name() + " '" +
                 m_account->Password() + "'",
             output);
    EXPECT_EQ(output, "listening\ncancelled\nup\n") << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}

// Whether a TCP connection on the loopback port waits out TIME-WAIT on the machine.
bool TimeWaitOn(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line))
    {
        unsigned localPort = 0;
        unsigned state = 0;
        // The state number 6 is TIME-WAIT.
        if (std::sscanf(line.c_str(), "%*u: %*x:%x %*x:%*x %x", &localPort, &state) == 2 &&
            static_cast<int>(localPort) == port && state == 6)
            return true;
    }
    return false;
}

TEST_F(LoggedOn, ARemoteForwardListensAgainRightAfterItsClientEnded)
{
    SetConfigMultiString("Access Control", {"Everyone,allow,login remoteforward"});
    EchoService echo;
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const int port = FreePort();
    const std::string command =
        Ssh(server.Port(), "127.0.0.57",
            "-N -o ExitOnForwardFailure=yes -R 127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" +
                std::to_string(echo.Port()) + " 127.0.0.1");
    auto forwarding = std::make_unique<BackgroundCommand>("env " + command, "/dev/null");
    ASSERT_TRUE(WaitUntil([&] { return EchoThrough("127.0.0.1", port, "first") == "first"; })) << server.Output();

    // A connection still open when the client ends is closed by the server first, so its end on the forward's
    // port is the one that waits out TIME-WAIT.
    const int held = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(held, 0);
    char byte = 'x';
    ASSERT_EQ(write(held, &byte, 1), 1);
    pollfd entry {held, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 20000), 1);
    ASSERT_EQ(read(held, &byte, 1), 1);
    forwarding->Stop();
    while (poll(&entry, 1, 20000) == 1 && read(held, &byte, 1) > 0)
    {
    }
    close(held);
    ASSERT_TRUE(WaitUntil([&] { return TimeWaitOn(port); }, 10000));

    forwarding = std::make_unique<BackgroundCommand>("env " + command, "/dev/null");
    EXPECT_TRUE(WaitUntil([&] { return EchoThrough("127.0.0.1", port, "again") == "again"; }, 10000))
        << server.Output();
    forwarding->Stop();
    EXPECT_EQ(server.Exit(), 0);
}

TEST_F(LoggedOn, AnIdleConnectionIsEndedWhileABusyOneStays)
{
    SetConfigDword("Enable Idle Timeout", 1);
    // The shortest time the settings allow.
    SetConfigDword("Idle Timeout", 60);
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    const std::string idleOutput = TestSystemRoot() + "/idle.txt";
    BackgroundCommand idleClient("env " + Ssh(server.Port(), "127.0.0.57", "-N 127.0.0.1"), idleOutput);
    // Keep-alive requests every 10 seconds are traffic: the busy connection's time-out keeps moving on.
    BackgroundCommand busy("env " + Ssh(server.Port(), "127.0.0.58", "-N -o ServerAliveInterval=10 127.0.0.1"),
                           TestSystemRoot() + "/busy.txt");
    ASSERT_TRUE(server.WaitForOutput("Session idle time exceeded", 1, 120000)) << server.Output();
    std::string idle;
    EXPECT_TRUE(WaitUntil([&] {
        RunShell("cat " + idleOutput, idle);
        return idle.find("Session idle time exceeded") != std::string::npos;
    })) << idle;
    // OpenSSH reports the reason code with the message.
    EXPECT_NE(idle.find(":11: "), std::string::npos) << idle;
    sleep(5);
    EXPECT_EQ(server.CountInOutput("Session idle time exceeded"), 1) << server.Output();
    EXPECT_FALSE(busy.HasEnded()) << busy.Output();
    busy.Stop();
    EXPECT_EQ(server.Exit(), 0);
}

namespace
{
// A subconfiguration file as the administration tools write it: one element a value, named without blanks, and
// each list an array of strings.
void WriteSubconfiguration(const std::string& path, const std::vector<std::pair<std::string, std::vector<std::string>>>& lists)
{
    std::ofstream file(path);
    file << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Dravik Version=\"4.1\">\n";
    for (const auto& [name, items] : lists)
    {
        file << "  <" << name << " Type=\"array\">";
        for (const std::string& item : items)
            file << "<Item Type=\"string\">" << item << "</Item>";
        file << "</" << name << ">\n";
    }
    file << "</Dravik>\n";
}
}

TEST_F(LoggedOn, LocationAndUserSubconfigurationsLayerAndAStricterUserFilterEndsTheConnection)
{
    const std::string location = TestSystemRoot() + "/location.xml";
    const std::string user = TestSystemRoot() + "/user.xml";
    // The location shuts the echo service out of forwarding; the user's file does not touch the forwarding
    // filters, so they stay, but shuts one client address out.
    EchoService echo;
    const std::string echoPort = std::to_string(echo.Port());
    WriteSubconfiguration(location, {{"PortForwardFilterTableV2",
                                      {"I,deny,127.0.0.1," + echoPort, "N,allow,0.0.0.0/0.0.0.0,0"}}});
    WriteSubconfiguration(user, {{"ConnectionFilterTableV2", {"I,deny,127.0.0.63,0", "N,allow,127.0.0.0/255.0.0.0,0"}}});
    SetConfigMultiString("Subconfiguration Network Map", {"I,127.0.0.59," + location});
    SetConfigString("Path", user, "Subconfiguration User Map\\Subconfig[0]");
    SetConfigMultiString("Users", {"Everyone,allow,use"}, "Subconfiguration User Map\\Subconfig[0]");
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();

    std::string output;
    RunShell("echo through | " + Ssh(server.Port(), "127.0.0.59", "-W 127.0.0.1:" + echoPort + " 127.0.0.1"), output);
    EXPECT_EQ(output.find("through"), std::string::npos) << output;
    EXPECT_TRUE(server.WaitForOutput("00002: Port forward to 127.0.0.1:" + echoPort + " rejected by filter 1"))
        << server.Output();
    const std::string log = server.Output();
    const std::size_t locationLine = log.find("00002: Loading location subconfig '" + location + "'");
    const std::size_t userLine = log.find("00002: Loading user/group subconfig '" + user + "'");
    EXPECT_NE(locationLine, std::string::npos) << log;
    EXPECT_NE(userLine, std::string::npos) << log;
    EXPECT_LT(locationLine, userLine);
    // Outside the location only the user's file applies: the server's own forwarding filters let it through.
    RunShell("echo through | " + Ssh(server.Port(), "127.0.0.62", "-W 127.0.0.1:" + echoPort + " 127.0.0.1"), output);
    EXPECT_NE(output.find("through"), std::string::npos) << output << server.Output();

    std::string refused;
    RunShell(Ssh(server.Port(), "127.0.0.63", "-N 127.0.0.1"), refused);
    EXPECT_NE(refused.find(":1: "), std::string::npos) << refused;
    EXPECT_TRUE(server.WaitForOutput("Connection filtered by subconfiguration")) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}
