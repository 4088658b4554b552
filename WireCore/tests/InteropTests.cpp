// End-to-end tests: real clients against the test server on a loopback port.

#include "SSH2/Algorithms.h"
#include "SSH2/HostKeys.h"
#include "TestServer.h"
#include "TestTools.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <fstream>
#include <sstream>

namespace
{
// A primes file of the RFC 3526 safe primes (generator 2), so group exchange has a group of every usual size.
std::string MakePrimesFile()
{
    std::string path = TestFolder() + "/primes.txt";
    std::ofstream out(path);
    BIGNUM* (*primes[])(BIGNUM*) = {BN_get_rfc3526_prime_2048, BN_get_rfc3526_prime_3072, BN_get_rfc3526_prime_4096,
                                    BN_get_rfc3526_prime_6144, BN_get_rfc3526_prime_8192};
    for (auto prime : primes)
    {
        BIGNUM* p = prime(nullptr);
        char* hex = BN_bn2hex(p);
        out << "20240101000000 2 6 100 " << BN_num_bits(p) - 1 << " 2 " << hex << "\n";
        OPENSSL_free(hex);
        BN_free(p);
    }
    return path;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The names of the client's `ssh -Q` list that WireCore's table also holds.
std::vector<std::string> Common(const char* query, SSH2::AlgorithmLookup lookup)
{
    std::vector<std::string> names;
    for (const std::string& name : Lines(RunCommand(std::string("ssh -Q ") + query).output))
        if (name != "none" && SSH2::FindAlgorithm(lookup, name) >= 0)
            names.push_back(name);
    return names;
}

class OpenSshClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SSH2::RemoveAllHostKeys();
        ASSERT_TRUE(SSH2::LoadHostKey(MakeKey("host_ed25519", "ed25519")));
        ASSERT_TRUE(SSH2::LoadHostKey(MakeKey("host_ecdsa256", "ecdsa", 256)));
        ASSERT_TRUE(SSH2::LoadHostKey(MakeKey("host_ecdsa384", "ecdsa", 384)));
        ASSERT_TRUE(SSH2::LoadHostKey(MakeKey("host_ecdsa521", "ecdsa", 521, "PEM")));
        ASSERT_TRUE(SSH2::LoadHostKey(MakeKey("host_rsa", "rsa", 3072)));
        ASSERT_TRUE(SSH2::LoadHostKey(MakeKey("host_dsa", "dsa", 1024, "PEM")));
        std::string message;
        ASSERT_TRUE(SSH2::LoadPrimeFile(MakePrimesFile().c_str(), message)) << message;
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

// Every algorithm both sides know, one connection each, with the rest left to negotiation.
TEST_F(OpenSshClient, NegotiatesEveryCommonAlgorithm)
{
    struct Category
    {
        const char* query;
        const char* option;
        SSH2::AlgorithmLookup lookup;
    };
    const Category categories[] = {
        {"kex", "KexAlgorithms", SSH2::GetKeyExchangeMethod},
        {"cipher", "Ciphers", SSH2::GetCipherAlgorithm},
        {"mac", "MACs", SSH2::GetMacAlgorithm},
    };
    int tried = 0;
    for (const Category& category : categories)
        for (const std::string& name : Common(category.query, category.lookup))
        {
            SCOPED_TRACE(name);
            // A MAC is only used with a cipher that has none of its own.
            std::string extra = category.lookup == SSH2::GetMacAlgorithm ? " -o Ciphers=aes128-ctr" : "";
            CommandResult result = Ssh("-o " + std::string(category.option) + "=" + name + extra, "echo " + name);
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_EQ(result.output, name + "\n");
            ++tried;
        }
    EXPECT_GE(tried, 20);
}

TEST_F(OpenSshClient, SignsWithEveryHostKeyAlgorithm)
{
    for (const char* name : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                             "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-dss"})
    {
        SCOPED_TRACE(name);
        CommandResult result = Ssh(std::string("-o HostKeyAlgorithms=") + name, "echo ok");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, "ok\n");
    }
}

TEST_F(OpenSshClient, CompressesWithZlib)
{
    CommandResult result = Ssh("-o Compression=yes", "echo compressed");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "compressed\n");
}
}
