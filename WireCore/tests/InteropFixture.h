/*
 * Prepares everything a real ssh client needs to talk to the test server, afresh for each test.
 * SetUp fills the library's host keys and primes, which are shared by the whole process, then
 * writes the authorized keys and starts the server last, so that it finds them all in place. Tests
 * build their client command with SshLine, which needs the running server's port, and run it
 * themselves or through Ssh. Common narrows a test to the algorithms that both the installed
 * client and the library know.
 */
#pragma once
// The fixture of the end-to-end tests: the test server with host keys of every family made by ssh-keygen, a
// primes file, an authorized user key, and the command lines of the clients.

#include "SSH2/Algorithms.h"
#include "SSH2/HostKeys.h"
#include "TestServer.h"
#include "TestTools.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace interop
{
// A primes file of the RFC 3526 safe primes (generator 2), so group exchange has a group of every usual size.
inline std::string MakePrimesFile()
{
    std::string path = TestFolder() + "/primes.txt";
    std::ofstream out(path);
    BIGNUM* (*primes[])(BIGNUM*) = {BN_get_rfc3526_prime_2048, BN_get_rfc3526_prime_3072, BN_get_rfc3526_prime_4096,
                                    BN_get_rfc3526_prime_6144, BN_get_rfc3526_prime_8192};
    for (auto prime : primes)
    {
        // Given null, the function allocates a new number that the caller owns, so every pass
        // frees it. The hex text is OpenSSL's as well and needs OPENSSL_free.
        BIGNUM* p = prime(nullptr);
        char* hex = BN_bn2hex(p);
        // The line has the layout of OpenSSH's moduli file, where the size is one less than the
        // bit count: 2047 for the 2048-bit prime.
        out << "20240101000000 2 6 100 " << BN_num_bits(p) - 1 << " 2 " << hex << "\n";
        OPENSSL_free(hex);
        BN_free(p);
    }
    return path;
}

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The names of the client's `ssh -Q` list that WireCore's table also holds.
inline std::vector<std::string> Common(const char* query, SSH2::AlgorithmLookup lookup)
{
    std::vector<std::string> names;
    // FindAlgorithm gives a negative index for a name the table lacks. "none" is left out even
    // where both sides list it.
    for (const std::string& name : Lines(RunCommand(std::string("ssh -Q ") + query).output))
        if (name != "none" && SSH2::FindAlgorithm(lookup, name) >= 0)
            names.push_back(name);
    return names;
}

class InteropTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Keys loaded by an earlier test in this process would otherwise still be there.
        SSH2::RemoveAllHostKeys();
        SSH2::SetPublicKeyAlgorithmList({"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                         "ecdsa-sha2-nistp521", "ssh-rsa", "ssh-dss"});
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
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the server starts. It also truncates, which drops keys an earlier Authorize added to the
        // same file.
        std::ofstream(authorized) << pub.rdbuf();
        m_server.SetAuthorizedKeysFile(authorized);
        ASSERT_TRUE(m_server.Start());
    }

    CommandResult Ssh(const std::string& options, const std::string& command, int timeout = 60)
    {
        return RunCommand(SshLine(options) + " " + command, timeout);
    }

    // The user's own configuration, known hosts and agent keys are kept out, and batch mode makes
    // the client fail instead of prompting. The destination comes last, so callers can append a
    // remote command or a redirection.
    std::string SshLine(const std::string& options, const std::string& key = {})
    {
        return "ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
               "-o BatchMode=yes -o LogLevel=ERROR -o ConnectTimeout=10 -o IdentitiesOnly=yes -i " +
               (key.empty() ? m_userKey : key) + " -p " + std::to_string(m_server.Port()) + " " + options +
               " tester@127.0.0.1";
    }

    // Appends, so the fixture's own user key stays authorized.
    void Authorize(const std::string& key)
    {
        std::ifstream pub(key + ".pub");
        std::ofstream(TestFolder() + "/authorized_keys", std::ios::app) << pub.rdbuf();
    }

    TestServer m_server;
    std::string m_userKey;
};

}
