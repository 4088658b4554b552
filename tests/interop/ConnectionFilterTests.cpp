// Connection filters as a client meets them: address, network, host-name and domain rules, with the server's
// reverse and forward look-ups answered from a hosts file of the test's own (nss_wrapper preloaded into the
// server).
#include "DravikProcess.h"

#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The server's first words to a client from the source address, or "" when it closed without any.
std::string BannerFrom(const char* source, int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    std::string text;
    if (connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
    {
        char buffer[256];
        pollfd entry {s, POLLIN, 0};
        while (text.find('\n') == std::string::npos && poll(&entry, 1, 20000) > 0)
        {
            const ssize_t got = read(s, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(s);
    return text;
}

// Everything the server sends until it closes the connection.
std::string AllFrom(const char* source, int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    std::string text;
    if (connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
    {
        char buffer[4096];
        pollfd entry {s, POLLIN, 0};
        ssize_t got = 0;
        while (poll(&entry, 1, 20000) > 0 && (got = read(s, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
    }
    close(s);
    return text;
}

bool Admitted(const char* source, int port)
{
    return BannerFrom(source, port).rfind("SSH-2.0-", 0) == 0;
}

std::vector<std::string> NameServiceFromHostsFile()
{
    const std::string hosts = TestSystemRoot() + "/hosts";
    std::ofstream file(hosts);
    // 127.0.0.16 has no name.
    file << "127.0.0.11 alpha.example.test\n"
            "127.0.0.12 beta.other.test\n";
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_HOSTS=" + hosts, "ASAN_OPTIONS=verify_asan_link_order=0"};
}
}

TEST(ConnectionFilters, AddressAndNetworkRulesDecideWithoutLookups)
{
    SetConfigMultiString("Connection Filter Table V2",
                         {"I,deny,127.0.0.20,0,one address", "N,allow,127.0.0.0/255.255.255.0,0,loopback"});
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    EXPECT_FALSE(Admitted("127.0.0.20", server.Port()));
    ASSERT_TRUE(server.WaitForOutput("rejected by filter 1")) << server.Output();
    EXPECT_TRUE(Admitted("127.0.0.21", server.Port()));
    EXPECT_NE(server.Output().find("Connection accepted from 127.0.0.21:"), std::string::npos) << server.Output();
    // The first connection of the service is number 2.
    EXPECT_NE(server.Output().find("00002: Connection from 127.0.0.20 rejected by filter 1"), std::string::npos)
        << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}

TEST(ConnectionFilters, NoMatchingRuleDenies)
{
    SetConfigMultiString("Connection Filter Table V2", {"I,allow,127.0.0.30,0"});
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    EXPECT_FALSE(Admitted("127.0.0.31", server.Port()));
    EXPECT_TRUE(server.WaitForOutput("rejected by filter 0")) << server.Output();
    EXPECT_TRUE(Admitted("127.0.0.30", server.Port()));
    EXPECT_EQ(server.Exit(), 0);
}

TEST(ConnectionFilters, HostNameAndDomainRulesLookTheClientUp)
{
    SetConfigMultiString("Connection Filter Table V2",
                         {"H,allow,alpha.example.test,0", "D,allow,*.other.test,0", "N,deny,127.0.0.0/255.0.0.0,0"});
    DravikProcess server;
    server.Start(NameServiceFromHostsFile());
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    EXPECT_TRUE(Admitted("127.0.0.11", server.Port())) << server.Output();
    EXPECT_TRUE(Admitted("127.0.0.12", server.Port())) << server.Output();
    // No name: the look-up fails, and the client is told the connection is closed.
    EXPECT_NE(AllFrom("127.0.0.16", server.Port()).find("Connection closed"), std::string::npos);
    EXPECT_TRUE(server.WaitForOutput("Connection from 127.0.0.16 rejected due to filter error")) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}
