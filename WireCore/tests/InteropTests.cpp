// End-to-end tests: real clients against the test server on a loopback port.

#include "SSH2/HostKeys.h"
#include "TestServer.h"
#include "TestTools.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
class OpenSshClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SSH2::RemoveAllHostKeys();
        for (const char* type : {"ed25519", "ecdsa", "rsa"})
            ASSERT_TRUE(SSH2::LoadHostKey(MakeKey(std::string("host_") + type, type)));
        m_userKey = MakeKey("user_ed25519", "ed25519");
        std::string authorized = TestFolder() + "/authorized_keys";
        std::ifstream pub(m_userKey + ".pub");
        std::ofstream(authorized) << pub.rdbuf();
        m_server.SetAuthorizedKeysFile(authorized);
        ASSERT_TRUE(m_server.Start());
    }

    CommandResult Ssh(const std::string& options, const std::string& command)
    {
        return RunCommand("ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                          "-o BatchMode=yes -o LogLevel=ERROR -o ConnectTimeout=10 -o IdentitiesOnly=yes -i " +
                              m_userKey + " -p " + std::to_string(m_server.Port()) + " " + options +
                              " tester@127.0.0.1 " + command,
                          60);
    }

    TestServer m_server;
    std::string m_userKey;
};

TEST_F(OpenSshClient, RunsEchoAfterPublicKeyAuthentication)
{
    CommandResult result = Ssh("", "echo hello world");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "hello world\n");
}
}
