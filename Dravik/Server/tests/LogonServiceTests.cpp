// The userauth service on a connection whose pump records what it sends: method lists, the none method, the
// retry limit, protocol errors and the banner.

#include "LogonTestSupport.h"

#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{
using LogonService = LogonServiceTest;

TEST_F(LogonService, NoneAnswersTheMethodsAndIsNotCounted)
{
    StartService();
    for (int i = 0; i < 5; ++i)
        Deliver(Request("root", "ssh-connection", "none"));
    ASSERT_EQ(m_pump->m_sent.size(), 5u);
    const auto [methods, partial] = ReadFailure(m_pump->m_sent.back());
    EXPECT_EQ(methods, "publickey,password");
    EXPECT_FALSE(partial);
    EXPECT_EQ(m_session->m_failures, 0);
    EXPECT_EQ(m_pump->m_disconnectReason, 0u);
}

TEST_F(LogonService, TheRetryLimitEndsTheConnectionAndLaterRequestsGoUnanswered)
{
    StartService();
    // An unknown method and a service other than ssh-connection are counted failures.
    Deliver(Request("root", "ssh-connection", "hostbased"));
    Deliver(Request("root", "ssh-foo", "password"));
    EXPECT_EQ(m_pump->m_sent.size(), 2u);
    EXPECT_EQ(m_pump->m_disconnectReason, 0u);
    Deliver(Request("root", "ssh-connection", "Publickey"));
    EXPECT_EQ(m_pump->m_sent.size(), 2u);
    EXPECT_EQ(m_pump->m_disconnectReason, 14u);
    EXPECT_NE(m_pump->m_disconnectText.find("Maximum authentication retries for user"), std::string::npos)
        << m_pump->m_disconnectText;
    EXPECT_EQ(m_session->m_failures, 3);
    Deliver(Request("root", "ssh-connection", "none"));
    EXPECT_EQ(m_pump->m_sent.size(), 2u);
}

TEST_F(LogonService, ADeniedAddressEndsTheConnectionAtOnce)
{
    StartService();
    m_session->m_denied = true;
    Deliver(Request("root", "ssh-connection", "hostbased"));
    EXPECT_TRUE(m_pump->m_sent.empty());
    EXPECT_EQ(m_pump->m_disconnectReason, 14u);
}

struct ProtocolErrorCase
{
    std::vector<BYTE> payload;
    const char* text;
};

class LogonServiceProtocolErrors : public LogonService, public ::testing::WithParamInterface<ProtocolErrorCase>
{
};

TEST_P(LogonServiceProtocolErrors, EndTheConnectionWithReason2)
{
    StartService();
    auto* packet = new SSH2::SSHPacket(64, false);
    for (BYTE b : GetParam().payload)
        packet->Put_byte(b);
    packet->Seal();
    Deliver(packet);
    EXPECT_EQ(m_pump->m_disconnectReason, 2u);
    EXPECT_NE(m_pump->m_disconnectText.find(GetParam().text), std::string::npos) << m_pump->m_disconnectText;
    EXPECT_TRUE(m_pump->m_sent.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogonServiceProtocolErrors,
    ::testing::Values(
        ProtocolErrorCase{{52}, "Server received packet SSH_MSG_USERAUTH_SUCCESS, which should never be sent"},
        ProtocolErrorCase{{51}, "SSH_MSG_USERAUTH_FAILURE"},
        ProtocolErrorCase{{61, 0, 0, 0, 0}, "unknown userauth packet"},
        // A request whose user name claims more bytes than the packet holds.
        ProtocolErrorCase{{50, 0, 0, 0, 9, 0x72, 0x6f}, "malformed packet"}));

TEST_F(LogonService, TheBannerEndsLinesWithCrLfAndStopsNear2048Characters)
{
    const std::string path = TestSystemRoot() + "/banner.txt";
    {
        std::ofstream banner(path);
        for (int i = 0; i < 400; ++i)
            banner << "line " << i << " of the banner\n";
    }
    m_server.Config().m_enableAuthenticationBanner.Set(true);
    m_server.Config().m_authenticationBannerPath.Set(VUnicodeString(path.c_str()));
    StartService();
    ASSERT_EQ(m_pump->m_sent.size(), 1u);
    ASSERT_EQ(m_pump->m_sent[0].type, 53);
    const std::string text(m_pump->m_sent[0].payload.begin() + 5, m_pump->m_sent[0].payload.end() - 6);
    EXPECT_EQ(text.rfind("line 0 of the banner\r\nline 1 ", 0), 0u);
    EXPECT_GE(text.size(), 2048u);
    EXPECT_LT(text.size(), 2048u + 30u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}
}
