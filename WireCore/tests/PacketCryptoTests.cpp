// Packet protection per cipher and MAC: what one side seals the other opens, packet after packet with the same
// contexts, and a single changed bit anywhere makes the packet fail.

#include "SSH2/Algorithms.h"
#include "SSH2/PacketCompression.h"
#include "SSH2/PacketCrypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
std::vector<std::uint8_t> Bytes(std::size_t length, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// A plain packet of the given payload size, padded as the transport pads it.
std::vector<std::uint8_t> PlainPacket(const SSH2::PacketCrypto& crypto, std::size_t payload, std::uint8_t seed)
{
    std::size_t block = std::max<std::size_t>(crypto.BlockSize(), 8);
    std::size_t base = 1 + payload + (crypto.LengthOutsidePadding() ? 0 : 4);
    std::size_t padding = block - base % block;
    if (padding < 4)
        padding += block;
    std::uint32_t length = static_cast<std::uint32_t>(1 + payload + padding);
    std::vector<std::uint8_t> packet = Bytes(4 + length, seed);
    SSH2::SSHBuffer::StoreUint32(packet.data(), length);
    packet[4] = static_cast<std::uint8_t>(padding);
    return packet;
}

TEST(PacketCrypto, SealedPacketsOpenAndTamperingFails)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int c = 0; const char* cipher = SSH2::GetCipherAlgorithm(c); ++c)
        for (int m = 0; const char* mac = SSH2::GetMacAlgorithm(m); ++m)
            pairs.emplace_back(cipher, mac);
    for (const auto& [cipher, mac] : pairs)
    {
        SCOPED_TRACE(cipher + " " + mac);
        SSH2::CipherSizes sizes;
        std::size_t macLength = 0;
        ASSERT_TRUE(SSH2::GetCipherSizes(cipher, sizes));
        ASSERT_TRUE(SSH2::GetMacKeyLength(mac, macLength));
        auto key = Bytes(sizes.keyLength, 1), iv = Bytes(sizes.ivLength, 2), macKey = Bytes(macLength, 3);
        auto sealer = SSH2::PacketCrypto::Create(cipher, mac, key, iv, macKey, true);
        auto opener = SSH2::PacketCrypto::Create(cipher, mac, key, iv, macKey, false);
        ASSERT_TRUE(sealer && opener);
        bool authenticated = sizes.aead || mac != "none";
        std::uint32_t sequence = 0xFFFFFFFE;
        for (std::size_t payload : {1u, 31u, 4096u, 35000u})
        {
            std::vector<std::uint8_t> plain = PlainPacket(*sealer, payload, static_cast<std::uint8_t>(payload));
            std::vector<std::uint8_t> wire(plain.size() + sealer->TagLength());
            ASSERT_TRUE(sealer->Seal(sequence, plain.data(), plain.size(), wire.data()));

            std::vector<std::uint8_t> opened(plain.size());
            std::uint32_t length = 0;
            ASSERT_TRUE(opener->PeekLength(sequence, wire.data(), opened.data(), length));
            EXPECT_EQ(length + 4, plain.size());
            // A changed bit in the length, the payload or the tag is refused by a fresh opener in the same
            // state (the first packet only, so the fresh one starts where the real one stands).
            if (authenticated && payload == 1)
            {
                for (std::size_t at : {std::size_t(2), plain.size() - 1, wire.size() - 1})
                {
                    auto probe = SSH2::PacketCrypto::Create(cipher, mac, key, iv, macKey, false);
                    auto tampered = wire;
                    tampered[at] ^= 0x01;
                    std::vector<std::uint8_t> scratch(plain.size());
                    std::uint32_t tamperedLength = 0;
                    ASSERT_TRUE(probe->PeekLength(sequence, tampered.data(), scratch.data(), tamperedLength));
                    EXPECT_FALSE(probe->Open(sequence, tampered.data(), plain.size(), scratch.data())) << at;
                }
            }
            ASSERT_TRUE(opener->Open(sequence, wire.data(), plain.size(), opened.data()));
            EXPECT_EQ(opened, plain);
            if (cipher != "none")
            {
                EXPECT_NE(std::vector<std::uint8_t>(wire.begin() + 5, wire.begin() + plain.size()),
                          std::vector<std::uint8_t>(plain.begin() + 5, plain.end()));
            }
            ++sequence;
        }
    }
}

// AES-GCM's nonce is the fixed part and a 64-bit counter that grows by one per packet, carrying across bytes. Each
// packet is compared with OpenSSL's one-shot sealing under the nonce spelt out, so that a sealer and an opener that
// stepped the counter wrongly in the same way cannot agree with each other unnoticed.
TEST(PacketCrypto, AesGcmNonceCountsAcrossByteCarries)
{
    struct Case
    {
        const char* cipher;
        const char* evpName;
        std::size_t keyLength;
    };
    const Case cases[] = {{"aes128-gcm@openssh.com", "AES-128-GCM", 16}, {"aes256-gcm@openssh.com", "AES-256-GCM", 32}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.cipher);
        const auto key = Bytes(c.keyLength, 9);
        std::vector<std::uint8_t> iv = {1, 2, 3, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
        auto sealer = SSH2::PacketCrypto::Create(c.cipher, "none", key, iv, {}, true);
        auto opener = SSH2::PacketCrypto::Create(c.cipher, "none", key, iv, {}, false);
        ASSERT_TRUE(sealer && opener);
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.evpName, nullptr);
        EVP_CIPHER_CTX* reference = EVP_CIPHER_CTX_new();
        ASSERT_TRUE(cipher && reference);
        // ...FFFE, ...FFFF, then the carry into the fifth byte of the counter, and on.
        for (std::uint8_t packetIndex = 0; packetIndex < 4; ++packetIndex)
        {
            SCOPED_TRACE(int(packetIndex));
            const std::vector<std::uint8_t> plain = PlainPacket(*sealer, 100, packetIndex);
            std::vector<std::uint8_t> expected(plain.size() + 16);
            std::memcpy(expected.data(), plain.data(), 4);
            int length = 0;
            ASSERT_EQ(1, EVP_EncryptInit_ex2(reference, cipher, key.data(), iv.data(), nullptr));
            ASSERT_EQ(1, EVP_EncryptUpdate(reference, nullptr, &length, plain.data(), 4));
            ASSERT_EQ(1, EVP_EncryptUpdate(reference, expected.data() + 4, &length, plain.data() + 4,
                                           static_cast<int>(plain.size() - 4)));
            ASSERT_EQ(1, EVP_EncryptFinal_ex(reference, expected.data() + plain.size(), &length));
            ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(reference, EVP_CTRL_GCM_GET_TAG, 16, expected.data() + plain.size()));

            std::vector<std::uint8_t> wire(expected.size());
            ASSERT_TRUE(sealer->Seal(0, plain.data(), plain.size(), wire.data()));
            EXPECT_EQ(wire, expected);
            std::vector<std::uint8_t> opened(plain.size());
            std::uint32_t packetLength = 0;
            ASSERT_TRUE(opener->PeekLength(0, expected.data(), opened.data(), packetLength));
            ASSERT_TRUE(opener->Open(0, expected.data(), plain.size(), opened.data()));
            EXPECT_EQ(opened, plain);
            int at = 11;
            while (++iv[at] == 0 && at > 4)
                --at;
        }
        EVP_CIPHER_CTX_free(reference);
        EVP_CIPHER_free(cipher);
    }
}

TEST(PacketCrypto, RefusesWrongKeySizesAndUnknownNames)
{
    auto key = Bytes(16, 1), iv = Bytes(16, 2), macKey = Bytes(32, 3);
    EXPECT_FALSE(SSH2::PacketCrypto::Create("aes256-ctr", "hmac-sha2-256", key, iv, macKey, true));
    EXPECT_FALSE(SSH2::PacketCrypto::Create("aes128-ctr", "hmac-sha2-512", key, iv, macKey, true));
    EXPECT_FALSE(SSH2::PacketCrypto::Create("aes128-cbc", "hmac-sha2-256", key, iv, macKey, true));
    EXPECT_FALSE(SSH2::PacketCrypto::Create("chacha20-poly1305@openssh.com", "none", key, {}, {}, true));
    EXPECT_TRUE(SSH2::PacketCrypto::Create("aes128-ctr", "hmac-sha2-256", key, iv, macKey, true));
}

TEST(PacketCompression, RoundTripsAcrossPacketsAndLimitsInflation)
{
    auto deflater = SSH2::PacketCompression::Create("zlib", true, 6);
    auto inflater = SSH2::PacketCompression::Create("zlib", false, 6);
    ASSERT_TRUE(deflater && inflater);
    EXPECT_FALSE(deflater->IsDelayed());
    EXPECT_TRUE(SSH2::PacketCompression::Create("zlib@openssh.com", true, 6)->IsDelayed());
    EXPECT_FALSE(SSH2::PacketCompression::Create("none", true, 6));
    for (std::size_t size : {1u, 1000u, 300000u})
    {
        std::vector<std::uint8_t> data(size, 'a');
        SSH2::SSHBuffer packed, unpacked;
        ASSERT_TRUE(deflater->Process(data, packed, SIZE_MAX));
        ASSERT_TRUE(inflater->Process(packed.View(), unpacked, 1 << 20));
        EXPECT_EQ(std::vector<std::uint8_t>(unpacked.GetDataPointer(), unpacked.GetDataPointer() + size), data);
    }
    // A small packet that would inflate past the limit is refused.
    std::vector<std::uint8_t> bomb(1 << 20, 0);
    SSH2::SSHBuffer packed, unpacked;
    ASSERT_TRUE(deflater->Process(bomb, packed, SIZE_MAX));
    EXPECT_LT(packed.GetDataLength(), 5000u);
    EXPECT_FALSE(inflater->Process(packed.View(), unpacked, 256 * 1024));
    std::vector<std::uint8_t> garbage(64, 0xAB);
    auto fresh = SSH2::PacketCompression::Create("zlib", false, 6);
    EXPECT_FALSE(fresh->Process(garbage, unpacked, 1 << 20));
}
}
