// WireCore's client side against its own server (the test server, in this process, over loopback): every key
// exchange, cipher, MAC and host-key family through a whole SFTP upload, the logon methods, and the known-hosts
// file the client's callers check host keys against.
#include "InteropFixture.h"

#include "SSH2/ClientTransport.h"
#include "SSH2/KeyFile.h"
#include "SSH2/KnownHosts.h"
#include "SSH2/SftpClient.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{
using SSH2::ClientTransport;

struct Connection
{
    explicit Connection(std::vector<std::string> preferredHostKeys = {})
        : transport(ClientTransport::Options{10000, std::move(preferredHostKeys)})
    {
    }
    bool Connect(int port)
    {
        return transport.Connect("127.0.0.1", static_cast<std::uint16_t>(port),
                                 [this](const std::string& type, SSH2::ByteView blob, const std::string& fingerprint) {
                                     hostKeyType = type;
                                     hostKeyBlob.assign(blob.begin(), blob.end());
                                     this->fingerprint = fingerprint;
                                     return trustHostKey;
                                 });
    }
    ClientTransport transport;
    bool trustHostKey = true;
    std::string hostKeyType;
    std::vector<std::uint8_t> hostKeyBlob;
    std::string fingerprint;
};

// Uploads length bytes and answers how many the server confirmed.
std::uint64_t Upload(ClientTransport& transport, std::size_t length)
{
    SSH2::SftpClient sftp(transport);
    std::string handle;
    std::uint64_t written = 0;
    std::size_t left = length;
    auto source = [&](std::uint8_t* data, std::size_t room, std::size_t& produced) -> DWORD {
        produced = std::min(room, left);
        std::memset(data, 'u', produced);
        left -= produced;
        return 0;
    };
    EXPECT_TRUE(sftp.Start()) << sftp.GetErrorText();
    EXPECT_TRUE(sftp.OpenForWriting("upload.bin", handle)) << sftp.GetErrorText();
    EXPECT_TRUE(sftp.WriteAll(handle, source, written)) << sftp.GetErrorText();
    EXPECT_TRUE(sftp.CloseHandle(handle)) << sftp.GetErrorText();
    sftp.Finish();
    return written;
}

class Client : public interop::InteropTest
{
};

TEST_F(Client, EveryKeyExchangeCipherAndMacCarriesAnUpload)
{
    struct Case
    {
        const char* kex;
        const char* cipher;
        const char* mac;
    };
    const Case cases[] = {
        {"curve25519-sha256", "chacha20-poly1305@openssh.com", "hmac-sha2-256"},
        {"ecdh-sha2-nistp256", "aes128-gcm@openssh.com", "hmac-sha2-256"},
        {"ecdh-sha2-nistp384", "aes256-gcm@openssh.com", "hmac-sha2-512"},
        {"ecdh-sha2-nistp521", "aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
        {"diffie-hellman-group14-sha256", "aes192-ctr", "hmac-sha1"},
        {"diffie-hellman-group16-sha512", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
        {"diffie-hellman-group14-sha1", "aes256-ctr", "hmac-sha1-etm@openssh.com"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.kex);
        TestServer server;
        SSH2::ServerTransportEngine::Config config;
        config.kexMethods = c.kex;
        config.ciphersClientToServer = config.ciphersServerToClient = c.cipher;
        config.macsClientToServer = config.macsServerToClient = c.mac;
        ASSERT_TRUE(server.Start(config));
        Connection connection;
        ASSERT_TRUE(connection.Connect(server.Port())) << connection.transport.GetErrorText();
        ASSERT_TRUE(connection.transport.Authenticate("tester", {"password"}, "test", nullptr))
            << connection.transport.GetErrorText();
        // More than the server's window and many requests in flight.
        EXPECT_EQ(Upload(connection.transport, 3 * 1024 * 1024 + 5), 3u * 1024 * 1024 + 5);
        connection.transport.Disconnect();
        ASSERT_TRUE(server.WaitForConnections(1, 10000));
        TestServer::Outcome outcome = server.LastOutcome();
        EXPECT_EQ(outcome.negotiatedKex, c.kex);
        EXPECT_EQ(outcome.negotiatedCipher, c.cipher);
        EXPECT_TRUE(outcome.authenticated);
    }
}

TEST_F(Client, ChecksTheSignatureOfEveryHostKeyFamilyAndAsksForKnownTypesFirst)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ssh-ed25519", "ssh-ed25519"},
        {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
        {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
        {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
        {"ssh-rsa", "rsa-sha2-512"},
        {"ssh-dss", "ssh-dss"},
    };
    int finished = 0;
    for (const auto& [type, algorithm] : cases)
    {
        SCOPED_TRACE(type);
        Connection connection({type});
        ASSERT_TRUE(connection.Connect(m_server.Port())) << connection.transport.GetErrorText();
        EXPECT_EQ(connection.hostKeyType, type);
        EXPECT_EQ(connection.fingerprint.rfind("SHA256:", 0), 0u);
        connection.transport.Disconnect();
        ASSERT_TRUE(m_server.WaitForConnections(++finished, 10000));
        EXPECT_EQ(m_server.LastOutcome().negotiatedHostKey, algorithm);
    }

    // A key the caller does not trust ends the connection before anything else is said.
    Connection refused;
    refused.trustHostKey = false;
    EXPECT_FALSE(refused.Connect(m_server.Port()));
    EXPECT_EQ(refused.transport.GetFailure(), ClientTransport::Failure::HostKey);
}

TEST_F(Client, LogsOnByPasswordOrKeyAndTellsAFailedLogonApart)
{
    // The password is tried after a key the server refuses; without any accepted method the failure says so.
    const std::string otherKey = MakeKey("client_other_ecdsa", "ecdsa", 256);
    std::string text;
    ASSERT_TRUE(SSH2::KeyFile::ReadFile(otherKey, text));
    std::vector<std::unique_ptr<SSH2::PrivateKey>> others;
    ASSERT_EQ(SSH2::KeyFile::ReadPrivateKeys(text, others), SSH2::KeyFile::Result::Ok);
    {
        Connection connection;
        ASSERT_TRUE(connection.Connect(m_server.Port()));
        EXPECT_TRUE(connection.transport.Authenticate("tester", {"publickey", "password"}, "test", others[0].get()))
            << connection.transport.GetErrorText();
    }
    {
        Connection connection;
        ASSERT_TRUE(connection.Connect(m_server.Port()));
        EXPECT_FALSE(connection.transport.Authenticate("tester", {"publickey", "password"}, "wrong", others[0].get()));
        EXPECT_EQ(connection.transport.GetFailure(), ClientTransport::Failure::Authentication);
    }

    // The authorized key, read from a file protected by a pass phrase.
    const std::string protectedKey = MakeKey("client_user_protected", "ed25519", 0, "", "pass phrase");
    Authorize(protectedKey);
    ASSERT_TRUE(SSH2::KeyFile::ReadFile(protectedKey, text));
    std::vector<std::unique_ptr<SSH2::PrivateKey>> keys;
    EXPECT_EQ(SSH2::KeyFile::ReadPrivateKeys(text, keys, "wrong"), SSH2::KeyFile::Result::WrongPassphrase);
    ASSERT_EQ(SSH2::KeyFile::ReadPrivateKeys(text, keys, "pass phrase"), SSH2::KeyFile::Result::Ok);
    Connection connection;
    ASSERT_TRUE(connection.Connect(m_server.Port()));
    EXPECT_TRUE(connection.transport.Authenticate("tester", {"publickey"}, {}, keys[0].get()))
        << connection.transport.GetErrorText();
    EXPECT_EQ(Upload(connection.transport, 1000), 1000u);
}

TEST(ClientConnect, AClosedPortIsAConnectFailure)
{
    ClientTransport transport({5000, {}});
    // Port 1 on loopback: nothing listens there in a test machine.
    EXPECT_FALSE(transport.Connect("127.0.0.1", 1, [](auto&&...) { return true; }));
    EXPECT_EQ(transport.GetFailure(), ClientTransport::Failure::Connect);
    EXPECT_FALSE(transport.GetErrorText().empty());
}

std::string HashedName(const std::string& name, const std::string& salt)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
         name.size(), digest, &length);
    auto base64 = [](const unsigned char* data, std::size_t size) {
        std::string text(4 * ((size + 2) / 3) + 1, '\0');
        text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data,
                                                             static_cast<int>(size))));
        return text;
    };
    return "|1|" + base64(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + "|" +
           base64(digest, length);
}

// Three ed25519 host keys, as a known-hosts line writes them.
const char kKeyA[] = "AAAAC3NzaC1lZDI1NTE5AAAAICvH7EoqztYA7cSsqtsof7IoN44GBICyaE/dIKXC3XwI";
const char kKeyB[] = "AAAAC3NzaC1lZDI1NTE5AAAAII6vJ+ZYYeauAjoGIfYzifKooBAFaSXUmNzlLYwU0t2c";
const char kKeyC[] = "AAAAC3NzaC1lZDI1NTE5AAAAIAGDUYA+UdGRn+y+SfsyLwrqxt5XEG0L8vPFZ8Wll6nf";

std::vector<std::uint8_t> Blob(const char* base64)
{
    SSH2::SSHBuffer blob;
    SSH2::KeyFile::Base64Decode(base64, blob);
    return std::vector<std::uint8_t>(blob.GetDataPointer(), blob.GetDataPointer() + blob.GetDataLength());
}

TEST(KnownHostsFile, MatchesOpenSshEntriesAndTellsUnknownFromChanged)
{
    const std::vector<std::uint8_t> keyA = Blob(kKeyA);
    const std::vector<std::uint8_t> keyB = Blob(kKeyB);
    const std::vector<std::uint8_t> keyC = Blob(kKeyC);
    const std::string path = TestFolder() + "/known_hosts_match";
    std::ofstream(path) << "# a comment\n"
                        << "plain.example,alias.example ssh-ed25519 " << kKeyA << " comment words\n"
                        << "[ported.example]:2222 ssh-ed25519 " << kKeyA << "\n"
                        << HashedName("hashed.example", "0123456789abcdefghij") << " ssh-ed25519 " << kKeyA << "\n"
                        << "*.wild.example,!bad.wild.example ssh-ed25519 " << kKeyA << "\n"
                        << "@cert-authority *.example ssh-ed25519 " << kKeyB << "\n"
                        << "@revoked * ssh-ed25519 " << kKeyC << "\n"
                        << "two.example ssh-ed25519 " << kKeyA << "\n"
                        << "two.example ssh-ed25519 " << kKeyB << "\n"
                        << "broken line\n";
    SSH2::KnownHosts known;
    ASSERT_TRUE(known.Load(path));
    using Match = SSH2::KnownHosts::Match;
    struct Case
    {
        std::string host;
        std::uint16_t port;
        std::string type;
        const std::vector<std::uint8_t>* key;
        Match expected;
    };
    const Case cases[] = {
        {"plain.example", 22, "ssh-ed25519", &keyA, Match::Known},
        {"ALIAS.example", 22, "ssh-ed25519", &keyA, Match::Known},
        {"plain.example", 22, "ssh-ed25519", &keyB, Match::Changed},
        {"plain.example", 22, "ecdsa-sha2-nistp256", &keyB, Match::Unknown},
        {"plain.example", 2222, "ssh-ed25519", &keyB, Match::Unknown},
        {"ported.example", 2222, "ssh-ed25519", &keyA, Match::Known},
        {"ported.example", 22, "ssh-ed25519", &keyA, Match::Unknown},
        {"hashed.example", 22, "ssh-ed25519", &keyA, Match::Known},
        {"hashed.example", 22, "ssh-ed25519", &keyB, Match::Changed},
        {"a.wild.example", 22, "ssh-ed25519", &keyB, Match::Changed},
        {"bad.wild.example", 22, "ssh-ed25519", &keyB, Match::Unknown},
        {"other.example", 22, "ssh-ed25519", &keyB, Match::Unknown},
        {"other.example", 22, "ssh-ed25519", &keyC, Match::Changed},
        {"two.example", 22, "ssh-ed25519", &keyB, Match::Known},
    };
    for (const Case& c : cases)
        EXPECT_EQ(known.Check(SSH2::KnownHosts::HostName(c.host, c.port), c.type, SSH2::ByteView(*c.key)), c.expected)
            << c.host << ":" << c.port;
    EXPECT_EQ(known.KeyTypesFor("plain.example"), std::vector<std::string>{"ssh-ed25519"});

    // A recorded key is known afterwards; the file and its folder are made when missing.
    const std::string made = TestFolder() + "/known/sub/known_hosts";
    std::filesystem::remove_all(TestFolder() + "/known");
    SSH2::KnownHosts empty;
    ASSERT_TRUE(empty.Load(made));
    EXPECT_EQ(empty.Check("[127.0.0.1]:2022", "ssh-ed25519", SSH2::ByteView(keyA)), Match::Unknown);
    ASSERT_TRUE(SSH2::KnownHosts::Append(made, "[127.0.0.1]:2022", "ssh-ed25519", SSH2::ByteView(keyA)));
    SSH2::KnownHosts reloaded;
    ASSERT_TRUE(reloaded.Load(made));
    EXPECT_EQ(reloaded.Check("[127.0.0.1]:2022", "ssh-ed25519", SSH2::ByteView(keyA)), Match::Known);
    EXPECT_EQ(reloaded.Check("[127.0.0.1]:2022", "ssh-ed25519", SSH2::ByteView(keyB)), Match::Changed);
}
}

TEST(KnownHostsFile, AHalfLineIsNoKeyAndWritersTakeTurns)
{
    using Match = SSH2::KnownHosts::Match;
    const std::vector<std::uint8_t> keyA = Blob(kKeyA);
    const std::vector<std::uint8_t> keyB = Blob(kKeyB);
    const std::string host = "[127.0.0.1]:2022";
    const std::string path = TestFolder() + "/known_hosts_half";
    // A writer that died half way through its line.
    std::ofstream(path, std::ios::trunc) << host << " ssh-ed25519 " << std::string(kKeyB).substr(0, 40);
    SSH2::KnownHosts half;
    ASSERT_TRUE(half.Load(path));
    EXPECT_EQ(half.Check(host, "ssh-ed25519", SSH2::ByteView(keyA)), Match::Unknown);
    ASSERT_TRUE(SSH2::KnownHosts::Append(path, host, "ssh-ed25519", SSH2::ByteView(keyA)));
    SSH2::KnownHosts mended;
    ASSERT_TRUE(mended.Load(path));
    EXPECT_EQ(mended.Check(host, "ssh-ed25519", SSH2::ByteView(keyA)), Match::Known);
    // A key recorded meanwhile by another writer is not written twice, and another key of the type is refused.
    const auto size = std::filesystem::file_size(path);
    EXPECT_TRUE(SSH2::KnownHosts::Append(path, host, "ssh-ed25519", SSH2::ByteView(keyA)));
    EXPECT_FALSE(SSH2::KnownHosts::Append(path, host, "ssh-ed25519", SSH2::ByteView(keyB)));
    EXPECT_EQ(std::filesystem::file_size(path), size);

    // Writers that record hosts at once, each with a descriptor of its own (as separate processes have): no reader
    // finds the file unreadable or a line cut short, and no line is lost.
    const std::string shared = TestFolder() + "/known_hosts_shared";
    std::filesystem::remove(shared);
    constexpr int kWriters = 6;
    constexpr int kHosts = 25;
    std::atomic<int> faults {0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int h = 0; h < kHosts; ++h)
            {
                const std::string name = "host" + std::to_string(w) + "-" + std::to_string(h);
                SSH2::KnownHosts before, after;
                if (!before.Load(shared) || before.Check(name, "ssh-ed25519", SSH2::ByteView(keyA)) != Match::Unknown ||
                    !SSH2::KnownHosts::Append(shared, name, "ssh-ed25519", SSH2::ByteView(keyA)) ||
                    !after.Load(shared) || after.Check(name, "ssh-ed25519", SSH2::ByteView(keyA)) != Match::Known)
                    ++faults;
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(faults.load(), 0);
    std::ifstream file(shared);
    int lines = 0;
    for (std::string line; std::getline(file, line);)
        ++lines;
    EXPECT_EQ(lines, kWriters * kHosts);
}
