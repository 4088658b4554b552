// Algorithm tables, validation, protocol lists and display names; the wire reader; packet reads.

#include "Core/VStringI.h"
#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"
#include "Win32/Text.h"
#include "SSH2/AlgorithmSupport.h"
#include "SSH2/Algorithms.h"
#include "SSH2/PrimeTable.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/RandomSource.h"
#include "SSH2/WireCore.h"
#include "SSH2/WireReader.h"
#include "TestTools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace
{
TEST(Algorithms, ValidationKeepsTheGivenOrderAndDropsUnknownNames)
{
    VStringI out;
    SSH2::ValidateCipherAlgorithms("aes128-ctr, bogus,chacha20-poly1305@openssh.com,aes128-ctr", &out);
    EXPECT_STREQ(out, "aes128-ctr,chacha20-poly1305@openssh.com");
    SSH2::ValidateMacAlgorithms("bogus", &out);
    EXPECT_TRUE(out.IsEmpty());
    SSH2::ValidateCompressionAlgorithms("zlib,none", &out);
    EXPECT_STREQ(out, "zlib,none");
    // The server's fixed default key exchange list survives validation whole.
    const char* kexDefault = "ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,"
                             "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha1,"
                             "diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1";
    SSH2::ValidateKexAlgorithms(kexDefault, &out);
    EXPECT_STREQ(out, kexDefault);
}

TEST(Algorithms, ProtocolListsLeaveNoneOutUnlessAsked)
{
    for (SSH2::AlgorithmLookup lookup : {SSH2::GetCipherAlgorithm, SSH2::GetMacAlgorithm})
    {
        std::string list(SSH2::GetProtocolList(lookup, false));
        EXPECT_EQ(list.find("none"), std::string::npos);
        EXPECT_EQ(SSH2::ValidateAlgorithmList(list, lookup), list);
        EXPECT_NE(std::string(SSH2::GetProtocolList(lookup, true)).find("none"), std::string::npos);
    }
    std::string compressions(SSH2::GetProtocolList(SSH2::GetCompressionAlgorithm, true));
    EXPECT_NE(compressions.find("none"), std::string::npos);
    EXPECT_NE(compressions.find("zlib"), std::string::npos);
    EXPECT_EQ(SSH2::GetCipherAlgorithm(-1), nullptr);
    EXPECT_EQ(SSH2::GetCipherAlgorithm(1000), nullptr);
    for (int i = 0; SSH2::GetCipherAlgorithm(i) != nullptr; ++i)
    {
        if (std::string(SSH2::GetCipherAlgorithm(i)) == "none")
        {
            EXPECT_EQ(std::u16string(SSH2::GetCipherAlgorithmDisplay(i)), u"None");
        }
    }
}

TEST(Algorithms, DisplayMappingPassesUnknownNamesThrough)
{
    VUnicodeString display;
    SSH2::MapCipherProtocolToDisplay("aes128-ctr,made-up@example.com", display);
    EXPECT_EQ(std::u16string(display), u"AES-128 CTR, made-up@example.com");
}

TEST(Algorithms, NegotiationTakesTheClientsFirstCommonName)
{
    EXPECT_EQ(SSH2::NegotiateAlgorithm("b,a,c", "a,b"), "b");
    EXPECT_EQ(SSH2::NegotiateAlgorithm("x,y", "a,b"), "");
    EXPECT_EQ(SSH2::NegotiateAlgorithm("", "a"), "");
}

TEST(WireReader, RefusesReadsPastTheEndAndNegativeMpints)
{
    const std::uint8_t bytes[] = {0, 0, 0, 9, 'a', 'b', 0, 0, 0, 1, 0x80};
    SSH2::WireReader reader(bytes, sizeof bytes);
    SSH2::ByteView view;
    EXPECT_FALSE(reader.GetString(view));
    EXPECT_EQ(reader.Position(), 0u);
    reader.SetPosition(6);
    EXPECT_FALSE(reader.GetPositiveMpint(view));
    EXPECT_EQ(reader.Position(), 6u);
    std::uint64_t big = 0;
    EXPECT_FALSE(reader.GetUint64(big));
}

TEST(SSHBuffer, EncodesMpintsAsRfc4251Says)
{
    struct Case
    {
        std::vector<std::uint8_t> magnitude;
        std::vector<std::uint8_t> encoded;
    };
    const Case cases[] = {
        {{}, {0, 0, 0, 0}},
        {{0, 0}, {0, 0, 0, 0}},
        {{0x09, 0xa3}, {0, 0, 0, 2, 0x09, 0xa3}},
        {{0x80}, {0, 0, 0, 2, 0, 0x80}},
        {{0, 0x7f}, {0, 0, 0, 1, 0x7f}},
    };
    for (const Case& test : cases)
    {
        SSH2::SSHBuffer buffer;
        buffer.AppendMpint(test.magnitude);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.GetDataPointer(), buffer.GetDataPointer() + buffer.GetDataLength()),
                  test.encoded);
    }
}

TEST(SSHPacket, ShortReadsThrowOutsideAControllerAndFailInside)
{
    auto* packet = new SSH2::SSHPacket(16);
    packet->Put_packet_type(50);
    packet->Put_uint32(7);
    packet->Seal();
    BYTE type = 0;
    DWORD value = 0;
    ASSERT_TRUE(packet->Get_packet_type(type));
    EXPECT_EQ(type, 50);
    EXPECT_EQ(packet->GetReadPosition(), 6u);
    EXPECT_TRUE(packet->Get_uint32(value));
    EXPECT_THROW(packet->Get_uint32(value), SSH2::SSHPacketError);
    {
        SSH2::PacketExceptionController controller(packet);
        EXPECT_FALSE(packet->Get_uint32(value));
        std::string text;
        EXPECT_FALSE(packet->Get_string(text));
    }
    packet->Rewind(-1);
    EXPECT_EQ(packet->GetReadPosition(), SSH2::SSHPacket::kHeaderLength);
    packet->Release();
}

TEST(SSHPacket, Utf8ReadsAreStrict)
{
    struct Case
    {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true}, {"\xc3\xa9t\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xe2\x82", false}, {"\xff", false},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.bytes);
        auto* packet = new SSH2::SSHPacket(32);
        packet->Put_string(test.bytes);
        packet->Seal();
        SSH2::PacketExceptionController controller(packet);
        std::u16string text;
        EXPECT_EQ(packet->Get_UTF8(text), test.valid);
        packet->Release();
    }
    auto* packet = new SSH2::SSHPacket(32);
    packet->Put_UTF8(u"caf\u00e9");
    packet->Seal();
    std::u16string text;
    EXPECT_TRUE(packet->Get_UTF8(text));
    EXPECT_EQ(text, u"caf\u00e9");
    packet->Release();
}

TEST(PrimeTable, ChoosesTheNearestGroupWithinTheBounds)
{
    std::string path = TestFolder() + "/moduli";
    std::string p2048(512, 'f'), p4096(1024, 'f');
    std::ofstream(path) << "# comment\n"
                        << "20240101000000 2 6 100 2047 2 " << p2048 << "\n"
                        << "20240101000000 2 6 100 4095 5 " << p4096 << "\n"
                        << "not a line\n"
                        << "20240101000000 1 6 100 2047 2 " << p2048 << "\n";
    SSH2::PrimeTable primes;
    std::string warning;
    ASSERT_TRUE(primes.Load(path, warning));
    EXPECT_FALSE(warning.empty());
    EXPECT_EQ(primes.Choose(2048, 3000, 8192)->bits, 2048u);
    EXPECT_EQ(primes.Choose(2048, 3500, 8192)->bits, 4096u);
    EXPECT_EQ(primes.Choose(3000, 3000, 3500), nullptr);
    EXPECT_FALSE(primes.Load(TestFolder() + "/missing", warning));
}
}

namespace
{
// The serialised form the server hands over: u32 total, then u32 byte length and UTF-16LE units per name.
std::vector<BYTE> Serialised(const std::vector<std::string>& names)
{
    std::vector<BYTE> bytes(4);
    for (const std::string& name : names)
    {
        std::uint32_t length = static_cast<std::uint32_t>(name.size() * 2);
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<BYTE>(length >> shift));
        for (char c : name)
        {
            bytes.push_back(static_cast<BYTE>(c));
            bytes.push_back(0);
        }
    }
    std::uint32_t total = static_cast<std::uint32_t>(bytes.size() - 4);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<BYTE>(total >> (24 - 8 * i));
    return bytes;
}

TEST(PublicKeyAlgorithms, TheServersListDecidesWhichKeysAreAccepted)
{
    std::vector<BYTE> list = Serialised({"ssh-dss", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                         "ecdsa-sha2-nistp521", "x509v3-sign-rsa", "x509v3-sign-dss"});
    ASSERT_EQ(list[3], 0xE6);
    ASSERT_TRUE(SSH2::SetPublicKeyAlgorithms(list.data(), list.size()));
    struct Case
    {
        const char* name;
        bool accepted;
    };
    for (const Case& test : {Case{"rsa-sha2-512", true}, Case{"ssh-rsa", true}, Case{"ecdsa-sha2-nistp384", true},
                             Case{"ssh-ed25519", false}, Case{"x509v3-sign-rsa", true}, Case{"bogus", false}})
    {
        SCOPED_TRACE(test.name);
        VStringI out;
        SSH2::ValidatePublicKeyAlgorithms(test.name, &out);
        EXPECT_EQ(!out.IsEmpty(), test.accepted);
    }
    list.pop_back();
    EXPECT_FALSE(SSH2::SetPublicKeyAlgorithms(list.data(), list.size()));
    VStringI out;
    SSH2::ValidatePublicKeyAlgorithms("ssh-dss", &out);
    EXPECT_FALSE(out.IsEmpty());
}
}

namespace
{
struct ReleaseSink
{
    void operator()(SSH2::IGeneralSink* sink) const { sink->Release(); }
};
using IGeneralSinkHolder = std::unique_ptr<SSH2::IGeneralSink, ReleaseSink>;

class CountingSink final : public VUnknown<SSH2::IGeneralSink>
{
public:
    void Reserved1(DWORD, DWORD) override {}
    void Reserved2() override {}
    void ReportMessage(IReportMessageParams*) override {}
    LONG References()
    {
        AddRef();
        return static_cast<LONG>(Release());
    }
};

TEST(WireCoreProcess, KeepsTheGeneralSinkUntilCleanUp)
{
    auto* sink = new CountingSink();
    SSH2::SetGeneralSink(sink);
    EXPECT_EQ(sink->References(), 2);
    IGeneralSinkHolder held(SSH2::GetGeneralSink());
    EXPECT_EQ(held.get(), sink);
    held.reset();
    SSH2::CleanupForUnload();
    EXPECT_EQ(sink->References(), 1);
    EXPECT_EQ(SSH2::GetGeneralSink(), nullptr);
    sink->Release();
}

TEST(WireCoreProcess, RandomSourceGivesFreshBytes)
{
    IRandomSource* source = SSH2::GetRandomSource();
    ASSERT_NE(source, nullptr);
    BYTE first[32] = {}, second[32] = {};
    EXPECT_TRUE(source->GetBytes(first, sizeof first));
    source->GenerateBlock(second, sizeof second);
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    EXPECT_TRUE(source->GetBytes(nullptr, 0));
    const BYTE seed[] = {1, 2, 3};
    EXPECT_TRUE(source->Seed(seed, sizeof seed));
    source->Release();
}

TEST(WireCoreProcess, InitIsRepeatableAndMessagesComeFromWireCoresTable)
{
    EXPECT_TRUE(SSH2::Init(false));
    EXPECT_TRUE(SSH2::Init(true));
    EXPECT_TRUE(SSH2::Init(false));
    EXPECT_NE(std::u16string(SSH2::GetVersion()), u"");
    EXPECT_NE(std::u16string(SSH2::GetCryptoCopyright()).find(u"OpenSSL"), std::u16string::npos);
    VReportMessageParams message(0xE1100040, SSH2::GetCoreDll());
    message.AddStringA("cipher");
    EXPECT_EQ(std::u16string(message.GetTextOneLine()).find(u"no cipher in common") != std::u16string::npos, true)
        << Utf16ToUtf8(message.GetTextOneLine());
    for (DWORD id : {0xE1100037u, 0xE110006Fu, 0xE1110031u, 0xE1110032u, 0xE1110033u, 0xE1100061u, 0xE1100064u})
    {
        VReportMessageParams known(id, SSH2::GetCoreDll());
        EXPECT_NE(std::u16string(known.GetText()), u"") << std::hex << id;
    }
}
}

namespace
{
TEST(AlgorithmSupport, ListsHashesAndConvertsMethodNames)
{
    SSH::IAlgorithmSupport* hashes = SSH::CreateAlgorithmSupport(SSH::SftpHashAlgorithms);
    ASSERT_NE(hashes, nullptr);
    VStringI list;
    hashes->GetList(&list);
    EXPECT_STREQ(list, "sha256,sha384,sha512,sha224,sha1,md5");
    hashes->Release();

    SSH::IAlgorithmSupport* methods = SSH::CreateAlgorithmSupport(SSH::UserAuthenticationMethods);
    ASSERT_NE(methods, nullptr);
    VStringI display, names;
    methods->NamesToDisplay("password,publickey,made-up", &display);
    methods->DisplayToNames(Utf8ToUtf16(static_cast<const char*>(display)).c_str(), &names);
    EXPECT_STREQ(names, "password,publickey,made-up");
    EXPECT_NE(std::string(static_cast<const char*>(display)).find("Public key"), std::string::npos);
    methods->Release();
    EXPECT_EQ(SSH::CreateAlgorithmSupport(7), nullptr);
}

TEST(AlgorithmSupport, HashersMatchOpenSsl)
{
    struct Case
    {
        const char* name;
        const char* hexOfAbc;
    };
    const Case cases[] = {
        {"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& test : cases)
    {
        SSH2::IHasher* hasher = SSH2::CreateHasher(test.name, nullptr);
        ASSERT_NE(hasher, nullptr) << test.name;
        BYTE digest[64];
        EXPECT_TRUE(hasher->Update("a", 1));
        EXPECT_TRUE(hasher->Update("bc", 2));
        DWORD length = hasher->Final(digest);
        EXPECT_EQ(length, hasher->GetDigestLength());
        std::string hex;
        for (DWORD i = 0; i < length; ++i)
        {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", digest[i]);
            hex += pair;
        }
        EXPECT_EQ(hex, test.hexOfAbc);
        hasher->Release();
    }
    VReportMessageParams error;
    EXPECT_EQ(SSH2::CreateHasher("", &error), nullptr);
    EXPECT_EQ(error.GetMessageId(), 0xE1100053u);
    EXPECT_EQ(SSH2::CreateHasher("sha3", nullptr), nullptr);
}
}
