// Algorithm tables, validation, protocol lists and display names; the wire reader; packet reads.

#include "SSH2/Algorithms.h"
#include "SSH2/PrimeTable.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/WireReader.h"
#include "TestTools.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
TEST(Algorithms, ValidationKeepsTheGivenOrderAndDropsUnknownNames)
{
    EXPECT_EQ(SSH2::ValidateAlgorithmList("aes128-ctr, bogus,chacha20-poly1305@openssh.com,aes128-ctr",
                                          SSH2::GetCipherAlgorithm),
              "aes128-ctr,chacha20-poly1305@openssh.com");
    EXPECT_EQ(SSH2::ValidateAlgorithmList("bogus", SSH2::GetMacAlgorithm), "");
    // The server's fixed default key exchange list survives validation whole.
    const char* kexDefault = "ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,"
                             "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha1,"
                             "diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1";
    EXPECT_EQ(SSH2::ValidateAlgorithmList(kexDefault, SSH2::GetKeyExchangeMethod), kexDefault);
}

TEST(Algorithms, ProtocolListsLeaveNoneOutUnlessAsked)
{
    for (SSH2::AlgorithmLookup lookup : {SSH2::GetCipherAlgorithm, SSH2::GetMacAlgorithm})
    {
        std::string list = SSH2::GetProtocolList(lookup, false);
        EXPECT_EQ(list.find("none"), std::string::npos);
        EXPECT_EQ(SSH2::ValidateAlgorithmList(list, lookup), list);
        EXPECT_NE(SSH2::GetProtocolList(lookup, true).find("none"), std::string::npos);
    }
    std::string compressions = SSH2::GetProtocolList(SSH2::GetCompressionAlgorithm, true);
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
    EXPECT_EQ(SSH2::MapProtocolListToDisplay("aes128-ctr,made-up@example.com", SSH2::GetCipherAlgorithm),
              u"AES-128 CTR, made-up@example.com");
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
