// Connection filters as a client meets them: address, network, host-name and domain rules, with the server's
// reverse and forward look-ups answered from a hosts file of the test's own (nss_wrapper preloaded into the
// server), or from a table whose forward answers may leave the client's address out (a look-up library of the
// tests preloaded into the server).
#include "DravikProcess.h"
#include "PreloadEnvironment.h"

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
    // Under AddressSanitizer the wrapper must not load the C library with RTLD_DEEPBIND.
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_HOSTS=" + hosts, "NSS_WRAPPER_DISABLE_DEEPBIND=1",
            AsanOptionsForAPreload()};
}

// Each line: the client's address, the name its reverse look-up answers, and the addresses the forward look-up of
// that name answers.
std::vector<std::string> NameServiceFromLookupTable(const std::string& table)
{
    const std::string path = TestSystemRoot() + "/lookups";
    std::ofstream(path) << table;
    return {std::string("LD_PRELOAD=") + LOOKUP_OVERRIDE_LIBRARY, "LOOKUP_OVERRIDE_FILE=" + path,
            AsanOptionsForAPreload()};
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
    EXPECT_NE(server.SettledOutput().find("Connection accepted from 127.0.0.21:"), std::string::npos) << server.Output();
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

TEST(ConnectionFilters, AClientWhoseNameDoesNotLeadBackToItsAddressIsRefusedAsSpoofing)
{
    SetConfigMultiString("Connection Filter Table V2",
                         {"H,allow,spoofed.test,0", "H,allow,honest.test,0", "H,allow,shared.test,0",
                          "N,deny,127.0.0.0/255.0.0.0,0"});
    DravikProcess server;
    server.Start(NameServiceFromLookupTable("127.0.0.40 spoofed.test 127.0.0.42\n"
                                            "127.0.0.41 honest.test 127.0.0.41\n"
                                            "127.0.0.43 shared.test 127.0.0.44 127.0.0.43\n"));
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // The name allows the client, but it names another address: the client is told the connection is closed.
    EXPECT_NE(ReadAllFrom("127.0.0.40", server.Port()).find("Connection closed"), std::string::npos);
    EXPECT_TRUE(server.WaitForOutput("Connection from 127.0.0.40 rejected because it appears to be DNS spoofing an "
                                     "address from host spoofed.test"))
        << server.Output();
    // A name whose forward answer holds the client's address, alone or among others, admits it.
    EXPECT_TRUE(Admitted("127.0.0.41", server.Port())) << server.Output();
    EXPECT_TRUE(Admitted("127.0.0.43", server.Port())) << server.Output();
    EXPECT_EQ(server.CountInOutput("DNS spoofing"), 1) << server.Output();
    EXPECT_EQ(server.Exit(), 0);
}
