// End-to-end tests: real clients against the test server on a loopback port.

#include "InteropFixture.h"

#include <cstdio>

namespace
{
using OpenSshClient = interop::InteropTest;
using interop::Common;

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

TEST_F(OpenSshClient, AuthenticatesWithEcdsaAndRsaUserKeys)
{
    // RSA keys are only offered by the client once server-sig-algs names an RSA SHA-2 signature.
    for (auto [type, bits] : {std::pair{"ecdsa", 384}, std::pair{"rsa", 2048}})
    {
        SCOPED_TRACE(type);
        std::string key = MakeKey(std::string("user_") + type, type, bits);
        Authorize(key);
        CommandResult result = RunCommand(SshLine("", key) + " echo " + type);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, std::string(type) + "\n");
    }
}

TEST_F(OpenSshClient, RefusesAnUnlistedKey)
{
    std::string key = MakeKey("user_unlisted", "ed25519");
    CommandResult result = RunCommand(SshLine("", key) + " echo no");
    EXPECT_EQ(result.status, 255) << result.output;
    EXPECT_NE(result.output.find("Permission denied"), std::string::npos) << result.output;
}

TEST_F(OpenSshClient, ListsOpenChannelsAndRefusesUnknownChannelTypes)
{
    CommandResult listed = Ssh("", "channels");
    EXPECT_EQ(listed.output, "session\n");
    // Nobody listens for "direct-tcpip" in this server: the open is refused, the connection lives on.
    CommandResult refused = RunCommand(SshLine("-W 127.0.0.1:9"));
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.output.find("forwarding failed"), std::string::npos) << refused.output;
}

// A whole SSH session through a "direct-tcpip" channel to this same server (ProxyCommand with -W), then a
// target nobody listens on.
TEST_F(OpenSshClient, ForwardsTcpConnections)
{
    TestServer::EnableForwarding();
    std::string proxy = SshLine("-W %h:%p");
    CommandResult nested = RunCommand(SshLine("-o \"ProxyCommand=" + proxy + "\"") + " echo nested", 60);
    EXPECT_EQ(nested.status, 0) << nested.output;
    EXPECT_EQ(nested.output, "nested\n");
    CommandResult refused = RunCommand(SshLine("-W 127.0.0.1:1"));
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.output.find("forwarding failed"), std::string::npos) << refused.output;
}

// Channels set to announce the largest maximum packet there is. The client sends data messages as large as the
// window it is granted allows (a session's grants come in megabytes): with their channel and transport headers
// they must still fit the transport.
TEST_F(OpenSshClient, MovesDataWithTheLargestMaximumPacket)
{
    TestServer::SetChannelMaxPacket(0xFFFFFFFF);
    // From a file, not a pipe: the client then reads as much as the window takes in one go.
    std::string data = TestFolder() + "/sixteen_mib";
    ASSERT_EQ(RunCommand("head -c 16777216 /dev/urandom > " + data).status, 0);
    CommandResult result = RunCommand(SshLine("") + " discard < " + data, 120);
    TestServer::SetChannelMaxPacket(0);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "16777216\n");
}

// A remote forward: the client asks the server to listen (-R 0:...), and a connection to that port reaches,
// through a "forwarded-tcpip" channel and the client, this same server, which answers with its identification.
TEST_F(OpenSshClient, ForwardsRemotePortsBackToTheClient)
{
    TestServer::EnableForwarding();
    CommandResult result = RunCommand(
        SshLine("-o ExitOnForwardFailure=yes -R 0:127.0.0.1:" + std::to_string(m_server.Port())) +
            " connect-forwarded", 60);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("SSH-2.0-"), std::string::npos) << result.output;
}

TEST_F(OpenSshClient, TellsMessagesAsDebugLinesWhenAsked)
{
    m_server.SetDebugLevel(1);
    EXPECT_EQ(Ssh("", "echo debug").output, "debug\n");
    ASSERT_TRUE(m_server.WaitForConnections(1, 10000));
    std::string lines = m_server.LastOutcome().debugLines;
    for (const char* line : {"RECV : SSH_MSG_KEXINIT", "SENT : SSH_MSG_NEWKEYS", "SENT : SSH_MSG_EXT_INFO",
                             "RECV : SSH_MSG_CHANNEL_REQUEST", "SENT : SSH_MSG_CHANNEL_DATA"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
}

TEST_F(OpenSshClient, HearsTheReasonOfADisconnect)
{
    std::string line = SshLine("");
    line.replace(line.find("tester@"), 7, "refused@");
    CommandResult result = RunCommand(line + " echo no");
    EXPECT_EQ(result.status, 255);
    EXPECT_NE(result.output.find("no such user"), std::string::npos) << result.output;
    ASSERT_TRUE(m_server.WaitForConnections(1, 10000));
    EXPECT_TRUE(m_server.LastOutcome().closed);
}

TEST_F(OpenSshClient, ReportsTheExitStatus)
{
    EXPECT_EQ(Ssh("", "exit 7").status, 7);
    // A status that is not a number is no exit command, and the connection carries on.
    for (const char* command : {"exit abc", "exit 99999999999", "exit "})
    {
        CommandResult result = Ssh("", std::string("'") + command + "'");
        EXPECT_EQ(result.status, 0) << command;
        EXPECT_EQ(result.output, "unknown command\n") << command;
    }
}

// 256 MB through "cat" with every byte compared, while the client re-keys every 32 MB and the cipher changes.
TEST_F(OpenSshClient, MovesDataThroughCatWhileReKeying)
{
    std::string input = TestFolder() + "/random.bin";
    ASSERT_EQ(RunCommand("head -c 268435456 /dev/urandom > " + input).status, 0);
    int connections = 0;
    for (const char* cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"})
    {
        SCOPED_TRACE(cipher);
        CommandResult result =
            RunCommand(SshLine(std::string("-o RekeyLimit=32M -o Ciphers=") + cipher) + " cat < " + input +
                           " | cmp - " + input + " && echo same",
                       240);
        EXPECT_EQ(result.output, "same\n");
        ASSERT_TRUE(m_server.WaitForConnections(++connections, 10000));
    }
    EXPECT_GE(m_server.LastOutcome().keyExchanges, 8);
    std::remove(input.c_str());
}

// The server decodes packets where they lie in its receive buffer and keeps a packet's beginning there until the
// rest arrives: every byte must come back through "cat" whatever the buffer's size makes of that. Smaller than one
// packet (the buffer grows to hold it), a packet and a little (the kept beginning moves to the front at almost
// every read), and the usual size; with each kind of protection (the length encrypted apart, AES-GCM's length in
// the clear, a cipher with its own MAC).
TEST_F(OpenSshClient, DataCutAnywhereInTheReceiveBufferArrivesWhole)
{
    std::string input = TestFolder() + "/eight_mib.bin";
    ASSERT_EQ(RunCommand("head -c 8388608 /dev/urandom > " + input).status, 0);
    int connections = 0;
    for (DWORD size : {5000u, 40000u, 0u})
        for (const char* protection : {"-o Ciphers=chacha20-poly1305@openssh.com", "-o Ciphers=aes128-gcm@openssh.com",
                                       "-o Ciphers=aes128-ctr -o MACs=hmac-sha2-256-etm@openssh.com"})
        {
            SCOPED_TRACE(std::to_string(size) + " " + protection);
            m_server.SetReceiveBufferSize(size);
            CommandResult result =
                RunCommand(SshLine(protection) + " cat < " + input + " | cmp - " + input + " && echo same", 120);
            EXPECT_EQ(result.output, "same\n");
            ASSERT_TRUE(m_server.WaitForConnections(++connections, 10000));
        }
    std::remove(input.c_str());
}

// OpenSSH's keep-alives are global requests nobody registered: each gets a failure reply, which keeps the client
// content; without replies it would give up after two intervals.
TEST_F(OpenSshClient, AnswersKeepAlivesWhileIdle)
{
    CommandResult result = RunCommand("sleep 4 | " +
                                      SshLine("-o ServerAliveInterval=1 -o ServerAliveCountMax=2") + " cat && echo done");
    EXPECT_EQ(result.output, "done\n");
}

// The server's own re-key by volume, with the client's limit out of the way.
TEST_F(OpenSshClient, ReKeysByVolumeFromTheServerSide)
{
    SSH2::SetKexTriggerMegaBytes(4);
    CommandResult result = RunCommand("head -c 20000000 /dev/zero | " + SshLine("") + " discard");
    EXPECT_EQ(result.output, "20000000\n");
    ASSERT_TRUE(m_server.WaitForConnections(1, 10000));
    // The first exchange and at least two the server started (more when the exchanges overlap less with the data).
    EXPECT_GE(m_server.LastOutcome().keyExchanges, 3);
}

TEST_F(OpenSshClient, CompressesWithZlib)
{
    CommandResult result = Ssh("-o Compression=yes", "echo compressed");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "compressed\n");
}
}
