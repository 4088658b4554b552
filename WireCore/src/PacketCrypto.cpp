#include "SSH2/PacketCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace SSH2
{
namespace
{
struct CipherEntry
{
    const char* name;
    const char* evpName;
    CipherSizes sizes;
};

constexpr CipherEntry kCipherEntries[] = {
    {"chacha20-poly1305@openssh.com", "ChaCha20", {64, 0, 8, true}},
    {"aes256-gcm@openssh.com", "AES-256-GCM", {32, 12, 16, true}},
    {"aes128-gcm@openssh.com", "AES-128-GCM", {16, 12, 16, true}},
    {"aes256-ctr", "AES-256-CTR", {32, 16, 16, false}},
    {"aes192-ctr", "AES-192-CTR", {24, 16, 16, false}},
    {"aes128-ctr", "AES-128-CTR", {16, 16, 16, false}},
    {"none", nullptr, {0, 0, 8, false}},
};

struct MacEntry
{
    const char* name;
    const char* digest;
    std::size_t length;
    bool etm;
};

constexpr MacEntry kMacEntries[] = {
    {"hmac-sha2-256-etm@openssh.com", "SHA256", 32, true},
    {"hmac-sha2-512-etm@openssh.com", "SHA512", 64, true},
    {"hmac-sha1-etm@openssh.com", "SHA1", 20, true},
    {"hmac-sha2-256", "SHA256", 32, false},
    {"hmac-sha2-512", "SHA512", 64, false},
    {"hmac-sha1", "SHA1", 20, false},
    {"none", nullptr, 0, false},
};

const CipherEntry* FindCipher(std::string_view name)
{
    for (const CipherEntry& entry : kCipherEntries)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

const MacEntry* FindMac(std::string_view name)
{
    for (const MacEntry& entry : kMacEntries)
        if (name == entry.name)
            return &entry;
    return nullptr;
}

struct CipherCtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct MacCtxDeleter
{
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

CipherCtx MakeCipher(const char* evpName, const std::uint8_t* key, const std::uint8_t* iv, bool encrypt)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, evpName, nullptr);
    if (cipher == nullptr)
        return nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    bool ok = ctx && EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1;
    EVP_CIPHER_free(cipher);
    // Every cipher here is a stream mode (CTR, GCM, ChaCha20), which pads nothing. Turning padding off all the
    // same would make OpenSSL pass that setting to the cipher again at each packet's IV.
    return ok ? std::move(ctx) : nullptr;
}

MacCtx MakeMac(const char* macName, const char* digest, ByteView key)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, macName, nullptr);
    if (mac == nullptr)
        return nullptr;
    MacCtx ctx(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!ctx)
        return nullptr;
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
    if (digest != nullptr)
        params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0);
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1)
        return nullptr;
    return ctx;
}

bool Crypt(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t length, std::uint8_t* out)
{
    int outLength = 0;
    return length == 0 || EVP_CipherUpdate(ctx, out, &outLength, in, static_cast<int>(length)) == 1;
}

// An HMAC keyed once; every packet re-initialises it from the stored key.
class PacketMac
{
public:
    bool Init(const MacEntry& entry, ByteView key)
    {
        m_length = entry.length;
        if (entry.digest == nullptr)
            return true;
        if (key.size() != entry.length)
            return false;
        m_ctx = MakeMac("HMAC", entry.digest, key);
        return m_ctx != nullptr;
    }

    std::size_t Length() const { return m_length; }

    bool Compute(std::uint32_t sequence, const std::uint8_t* data, std::size_t length, std::uint8_t* tag)
    {
        if (!m_ctx)
            return true;
        std::uint8_t seq[4];
        SSHBuffer::StoreUint32(seq, sequence);
        std::uint8_t full[64];
        std::size_t written = 0;
        return EVP_MAC_init(m_ctx.get(), nullptr, 0, nullptr) == 1 && EVP_MAC_update(m_ctx.get(), seq, 4) == 1 &&
               EVP_MAC_update(m_ctx.get(), data, length) == 1 &&
               EVP_MAC_final(m_ctx.get(), full, &written, sizeof full) == 1 && written == m_length &&
               (std::memcpy(tag, full, m_length), true);
    }

    bool Verify(std::uint32_t sequence, const std::uint8_t* data, std::size_t length, const std::uint8_t* tag)
    {
        std::uint8_t expected[64];
        return Compute(sequence, data, length, expected) && CRYPTO_memcmp(expected, tag, m_length) == 0;
    }

private:
    MacCtx m_ctx;
    std::size_t m_length = 0;
};

// A stream cipher (CTR, or no cipher) with an HMAC over the plain packet or over the ciphertext.
class StreamWithMac final : public PacketCrypto
{
public:
    bool Init(const CipherEntry& cipher, const MacEntry& mac, ByteView key, ByteView iv, ByteView macKey,
              bool encrypt)
    {
        m_blockSize = cipher.sizes.blockSize;
        m_etm = mac.etm;
        if (cipher.evpName != nullptr)
        {
            if (key.size() != cipher.sizes.keyLength || iv.size() != cipher.sizes.ivLength)
                return false;
            m_cipher = MakeCipher(cipher.evpName, key.data(), iv.data(), encrypt);
            if (!m_cipher)
                return false;
        }
        return m_mac.Init(mac, macKey);
    }

    std::size_t BlockSize() const override { return m_blockSize; }
    bool LengthOutsidePadding() const override { return m_etm; }
    std::size_t TagLength() const override { return m_mac.Length(); }
    std::size_t FirstBlockLength() const override { return m_etm ? 4 : m_blockSize; }

    bool PeekLength(std::uint32_t, const std::uint8_t* in, std::uint8_t* plain, std::uint32_t& packetLength) override
    {
        if (m_etm || !m_cipher)
            std::memcpy(plain, in, FirstBlockLength());
        else if (!Crypt(m_cipher.get(), in, m_blockSize, plain))
            return false;
        packetLength = SSHBuffer::LoadUint32(plain);
        return true;
    }

    bool Open(std::uint32_t sequence, const std::uint8_t* in, std::size_t total, std::uint8_t* out) override
    {
        std::size_t first = FirstBlockLength();
        if (m_etm)
        {
            if (!m_mac.Verify(sequence, in, total, in + total))
                return false;
            return Decrypt(in + first, total - first, out + first);
        }
        return Decrypt(in + first, total - first, out + first) && m_mac.Verify(sequence, out, total, in + total);
    }

    bool Seal(std::uint32_t sequence, const std::uint8_t* in, std::size_t total, std::uint8_t* out) override
    {
        if (m_etm)
        {
            std::memcpy(out, in, 4);
            return Decrypt(in + 4, total - 4, out + 4) && m_mac.Compute(sequence, out, total, out + total);
        }
        return m_mac.Compute(sequence, in, total, out + total) && Decrypt(in, total, out);
    }

private:
    // CTR runs the same way in both directions.
    bool Decrypt(const std::uint8_t* in, std::size_t length, std::uint8_t* out)
    {
        if (!m_cipher)
        {
            if (in != out)
                std::memmove(out, in, length);
            return true;
        }
        return Crypt(m_cipher.get(), in, length, out);
    }

    CipherCtx m_cipher;
    PacketMac m_mac;
    std::size_t m_blockSize = 8;
    bool m_etm = false;
};

// AES-GCM as OpenSSH uses it (RFC 5647 with the length as additional data): a 4-byte fixed IV part and an 8-byte
// invocation counter that grows by one per packet. The context holds the whole IV from the start and is given only
// each packet's counter: setting the IV through a cipher initialisation would make OpenSSL ask the cipher for its IV
// length, and take the tag in a call of its own, on every packet.
class AesGcm final : public PacketCrypto
{
public:
    bool Init(const CipherEntry& cipher, ByteView key, ByteView iv, bool encrypt)
    {
        if (key.size() != cipher.sizes.keyLength || iv.size() != 12)
            return false;
        std::memcpy(m_iv, iv.data(), 12);
        m_ctx = MakeCipher(cipher.evpName, key.data(), nullptr, encrypt);
        return m_ctx != nullptr && EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_SET_IV_FIXED, -1, m_iv) == 1;
    }

    ~AesGcm() override { OPENSSL_cleanse(m_iv, sizeof m_iv); }

    std::size_t BlockSize() const override { return 16; }
    bool LengthOutsidePadding() const override { return true; }
    std::size_t TagLength() const override { return 16; }
    std::size_t FirstBlockLength() const override { return 4; }

    bool PeekLength(std::uint32_t, const std::uint8_t* in, std::uint8_t* plain, std::uint32_t& packetLength) override
    {
        std::memcpy(plain, in, 4);
        packetLength = SSHBuffer::LoadUint32(in);
        return true;
    }

    // The packet's counter and its tag in one call.
    bool Open(std::uint32_t, const std::uint8_t* in, std::size_t total, std::uint8_t* out) override
    {
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, m_iv + 4, 8),
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(in + total), 16),
            OSSL_PARAM_construct_end()};
        int length = 0;
        bool ok = EVP_CIPHER_CTX_set_params(m_ctx.get(), params) == 1 && AddLength(in) &&
                  Crypt(m_ctx.get(), in + 4, total - 4, out + 4) && EVP_CipherFinal_ex(m_ctx.get(), out, &length) == 1;
        NextIv();
        return ok;
    }

    // OpenSSL takes the counter from its own copy of the IV and steps it.
    bool Seal(std::uint32_t, const std::uint8_t* in, std::size_t total, std::uint8_t* out) override
    {
        std::memcpy(out, in, 4);
        std::uint8_t counter[8];
        int length = 0;
        return EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_IV_GEN, 8, counter) == 1 && AddLength(in) &&
               Crypt(m_ctx.get(), in + 4, total - 4, out + 4) &&
               EVP_CipherFinal_ex(m_ctx.get(), out + total, &length) == 1 &&
               EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + total) == 1;
    }

private:
    bool AddLength(const std::uint8_t* lengthField)
    {
        int length = 0;
        return EVP_CipherUpdate(m_ctx.get(), nullptr, &length, lengthField, 4) == 1;
    }

    void NextIv()
    {
        for (int i = 11; i >= 4; --i)
            if (++m_iv[i] != 0)
                break;
    }

    CipherCtx m_ctx;
    // The IV as the opener's next packet uses it.
    std::uint8_t m_iv[12] = {};
};

// chacha20-poly1305@openssh.com: the second half of the key encrypts the length, the first half the rest with the
// Poly1305 key taken from keystream block 0; the nonce is the sequence number.
class ChaChaPoly final : public PacketCrypto
{
public:
    bool Init(ByteView key)
    {
        if (key.size() != 64)
            return false;
        std::uint8_t iv[16] = {};
        m_main = MakeCipher("ChaCha20", key.data(), iv, true);
        m_header = MakeCipher("ChaCha20", key.data() + 32, iv, true);
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
        if (mac != nullptr)
            m_poly.reset(EVP_MAC_CTX_new(mac));
        EVP_MAC_free(mac);
        return m_main && m_header && m_poly;
    }

    std::size_t BlockSize() const override { return 8; }
    bool LengthOutsidePadding() const override { return true; }
    std::size_t TagLength() const override { return 16; }
    std::size_t FirstBlockLength() const override { return 4; }

    bool PeekLength(std::uint32_t sequence, const std::uint8_t* in, std::uint8_t* plain,
                    std::uint32_t& packetLength) override
    {
        if (!Position(m_header.get(), sequence, 0) || !Crypt(m_header.get(), in, 4, plain))
            return false;
        packetLength = SSHBuffer::LoadUint32(plain);
        return true;
    }

    // Each packet's main stream gives the Poly1305 key from its block 0 and then, going on from block 1, the
    // payload's keystream, with one positioning of the stream.
    bool Open(std::uint32_t sequence, const std::uint8_t* in, std::size_t total, std::uint8_t* out) override
    {
        std::uint8_t tag[16];
        return Tag(sequence, in, total, tag) && CRYPTO_memcmp(tag, in + total, 16) == 0 &&
               Crypt(m_main.get(), in + 4, total - 4, out + 4);
    }

    bool Seal(std::uint32_t sequence, const std::uint8_t* in, std::size_t total, std::uint8_t* out) override
    {
        std::uint8_t polyKey[64];
        const bool ok = Position(m_header.get(), sequence, 0) && Crypt(m_header.get(), in, 4, out) &&
                        PolyKey(sequence, polyKey) && Crypt(m_main.get(), in + 4, total - 4, out + 4) &&
                        Mac(polyKey, out, total, out + total);
        OPENSSL_cleanse(polyKey, sizeof polyKey);
        return ok;
    }

private:
    // OpenSSL's ChaCha20 IV is the 32-bit block counter followed by the 96-bit nonce, little-endian words; the
    // original 64/64 layout of the OpenSSH construction maps onto it with the sequence number in the last 8 bytes.
    static bool Position(EVP_CIPHER_CTX* ctx, std::uint32_t sequence, std::uint32_t block)
    {
        std::uint8_t iv[16] = {};
        iv[0] = static_cast<std::uint8_t>(block);
        SSHBuffer::StoreUint32(iv + 12, sequence);
        return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 1) == 1;
    }

    // Keystream block 0 of the packet's main stream, whose first half is the Poly1305 key; the stream then stands
    // at block 1.
    bool PolyKey(std::uint32_t sequence, std::uint8_t* polyKey)
    {
        static const std::uint8_t zeros[64] = {};
        return Position(m_main.get(), sequence, 0) && Crypt(m_main.get(), zeros, 64, polyKey);
    }

    bool Mac(const std::uint8_t* polyKey, const std::uint8_t* cipherText, std::size_t total, std::uint8_t* tag)
    {
        std::size_t written = 0;
        return EVP_MAC_init(m_poly.get(), polyKey, 32, nullptr) == 1 &&
               EVP_MAC_update(m_poly.get(), cipherText, total) == 1 &&
               EVP_MAC_final(m_poly.get(), tag, &written, 16) == 1;
    }

    // The tag of a packet's ciphertext; the main stream then stands at block 1.
    bool Tag(std::uint32_t sequence, const std::uint8_t* cipherText, std::size_t total, std::uint8_t* tag)
    {
        std::uint8_t polyKey[64];
        const bool ok = PolyKey(sequence, polyKey) && Mac(polyKey, cipherText, total, tag);
        OPENSSL_cleanse(polyKey, sizeof polyKey);
        return ok;
    }

    CipherCtx m_main;
    CipherCtx m_header;
    MacCtx m_poly;
};
}

bool GetCipherSizes(std::string_view cipher, CipherSizes& sizes)
{
    const CipherEntry* entry = FindCipher(cipher);
    if (entry == nullptr)
        return false;
    sizes = entry->sizes;
    return true;
}

bool GetMacKeyLength(std::string_view mac, std::size_t& keyLength)
{
    const MacEntry* entry = FindMac(mac);
    if (entry == nullptr)
        return false;
    keyLength = entry->length;
    return true;
}

std::unique_ptr<PacketCrypto> PacketCrypto::Create(std::string_view cipher, std::string_view mac, ByteView key,
                                                   ByteView iv, ByteView macKey, bool encrypt)
{
    const CipherEntry* cipherEntry = FindCipher(cipher);
    if (cipherEntry == nullptr)
        return nullptr;
    if (std::string_view(cipherEntry->name).starts_with("chacha20"))
    {
        auto crypto = std::make_unique<ChaChaPoly>();
        return crypto->Init(key) ? std::move(crypto) : nullptr;
    }
    if (cipherEntry->sizes.aead)
    {
        auto crypto = std::make_unique<AesGcm>();
        return crypto->Init(*cipherEntry, key, iv, encrypt) ? std::move(crypto) : nullptr;
    }
    const MacEntry* macEntry = FindMac(mac);
    if (macEntry == nullptr)
        return nullptr;
    auto crypto = std::make_unique<StreamWithMac>();
    return crypto->Init(*cipherEntry, *macEntry, key, iv, macKey, encrypt) ? std::move(crypto) : nullptr;
}

std::unique_ptr<PacketCrypto> PacketCrypto::CreateNone()
{
    return Create("none", "none", {}, {}, {}, true);
}
}
