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
bool Admitted(const char* source, int port)
{
    return ReadAllFrom(source, port, 1).rfind("SSH-2.0-", 0) == 0;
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
    EXPECT_NE(ReadAllFrom("127.0.0.16", server.Port()).find("Connection closed"), std::string::npos);
    EXPECT_TRUE(server.WaitForOutput("Connection from 127.0.0.16 rejected due to filter error")) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}
