#include "SSH2/KeyExchangeMethod.h"

#include "SSH2/PrimeTable.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <vector>

namespace SSH2
{
namespace
{
struct BnDeleter
{
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PkeyCtxDeleter
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

void AppendBnMagnitude(SSHBuffer& out, const BIGNUM* bn)
{
    std::size_t length = static_cast<std::size_t>(BN_num_bytes(bn));
    BN_bn2bin(bn, out.Extend(length));
}

bool Derive(EVP_PKEY* ours, EVP_PKEY* theirs, SSHBuffer& secret)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
        return false;
    secret.SetSensitive(true);
    secret.Clear();
    std::uint8_t* at = secret.Extend(length);
    if (EVP_PKEY_derive(ctx.get(), at, &length) != 1)
        return false;
    secret.Resize(length);
    return true;
}

class Curve25519 final : public KeyExchangeMethod
{
public:
    const char* DigestName() const override { return "SHA256"; }
    bool PublicIsMpint() const override { return false; }

    bool Generate(SSHBuffer& ourPublic) override
    {
        m_ours.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
        std::uint8_t raw[32];
        std::size_t length = sizeof raw;
        if (!m_ours || EVP_PKEY_get_raw_public_key(m_ours.get(), raw, &length) != 1)
            return false;
        ourPublic.AppendBytes(raw, length);
        return true;
    }

    bool Agree(ByteView peerPublic, SSHBuffer& sharedSecret) override
    {
        if (peerPublic.size() != 32 || !m_ours)
            return false;
        Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
        // OpenSSL refuses an all-zero result, which is what a low-order peer point gives (RFC 8731 section 3).
        return theirs && Derive(m_ours.get(), theirs.get(), sharedSecret);
    }

private:
    Pkey m_ours;
};

class EllipticCurve final : public KeyExchangeMethod
{
public:
    EllipticCurve(const char* group, const char* digest) : m_group(group), m_digest(digest) {}
    const char* DigestName() const override { return m_digest; }
    bool PublicIsMpint() const override { return false; }

    bool Generate(SSHBuffer& ourPublic) override
    {
        m_ours.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", m_group));
        std::uint8_t point[160];
        std::size_t length = 0;
        if (!m_ours || EVP_PKEY_get_octet_string_param(m_ours.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                                       sizeof point, &length) != 1)
            return false;
        ourPublic.AppendBytes(point, length);
        return true;
    }

    bool Agree(ByteView peerPublic, SSHBuffer& sharedSecret) override
    {
        // Only uncompressed points (RFC 5656 section 4).
        if (peerPublic.empty() || peerPublic[0] != 0x04 || !m_ours)
            return false;
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM* params = nullptr;
        if (bld != nullptr &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, m_group, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, peerPublic.data(),
                                             peerPublic.size()) == 1)
            params = OSSL_PARAM_BLD_to_param(bld);
        OSSL_PARAM_BLD_free(bld);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        EVP_PKEY* peer = nullptr;
        bool built = params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                     EVP_PKEY_fromdata(ctx.get(), &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
        OSSL_PARAM_free(params);
        Pkey theirs(peer);
        if (!built)
            return false;
        PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, theirs.get(), nullptr));
        if (!check || EVP_PKEY_public_check(check.get()) != 1)
            return false;
        return Derive(m_ours.get(), theirs.get(), sharedSecret);
    }

private:
    Pkey m_ours;
    const char* m_group;
    const char* m_digest;
};

// Finite-field Diffie-Hellman over a fixed group or, for group exchange, over a group from the primes file.
class DiffieHellman final : public KeyExchangeMethod
{
public:
    DiffieHellman(BIGNUM* (*prime)(BIGNUM*), const char* digest, bool groupExchange)
        : m_digest(digest), m_groupExchange(groupExchange)
    {
        if (prime != nullptr)
        {
            m_p.reset(prime(nullptr));
            m_g.reset(BN_new());
            if (m_g)
                BN_set_word(m_g.get(), 2);
        }
    }

    const char* DigestName() const override { return m_digest; }
    bool PublicIsMpint() const override { return true; }
    bool IsGroupExchange() const override { return m_groupExchange; }

    bool ChooseGroup(const PrimeTable& primes, std::uint32_t min, std::uint32_t n, std::uint32_t max) override
    {
        const PrimeGroup* group = primes.Choose(min, n, max);
        if (group == nullptr)
            return false;
        BIGNUM* p = nullptr;
        BIGNUM* g = nullptr;
        if (BN_hex2bn(&p, group->modulusHex.c_str()) == 0 || BN_hex2bn(&g, group->generatorHex.c_str()) == 0)
        {
            BN_free(p);
            BN_free(g);
            return false;
        }
        m_p.reset(p);
        m_g.reset(g);
        return true;
    }

    void AppendGroup(SSHBuffer& out) const override
    {
        SSHBuffer magnitude;
        AppendBnMagnitude(magnitude, m_p.get());
        out.AppendMpint(magnitude.View());
        magnitude.Clear();
        AppendBnMagnitude(magnitude, m_g.get());
        out.AppendMpint(magnitude.View());
    }

    bool Generate(SSHBuffer& ourPublic) override
    {
        if (!m_p || !m_g)
            return false;
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
        m_x.reset(BN_secure_new());
        Bn ours(BN_new());
        if (!ctx || !m_x || !ours)
            return false;
        // An exponent of twice the hash size in bits keeps the work small at the group's strength (RFC 8268).
        int hashBits = EVP_MD_get_size(EVP_get_digestbyname(m_digest)) * 8;
        int bits = std::min(2 * hashBits, BN_num_bits(m_p.get()) - 1);
        do
        {
            if (BN_priv_rand(m_x.get(), bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
                return false;
        } while (BN_cmp(m_x.get(), BN_value_one()) <= 0);
        BN_set_flags(m_x.get(), BN_FLG_CONSTTIME);
        if (BN_mod_exp_mont_consttime(ours.get(), m_g.get(), m_x.get(), m_p.get(), ctx.get(), nullptr) != 1)
            return false;
        AppendBnMagnitude(ourPublic, ours.get());
        return true;
    }

    bool Agree(ByteView peerPublic, SSHBuffer& sharedSecret) override
    {
        if (!m_p || !m_x)
            return false;
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_secure_new(), BN_CTX_free);
        Bn peer(BN_bin2bn(peerPublic.data(), static_cast<int>(peerPublic.size()), nullptr));
        Bn pMinus1(BN_dup(m_p.get()));
        Bn k(BN_secure_new());
        if (!ctx || !peer || !pMinus1 || !k || BN_sub_word(pMinus1.get(), 1) != 1)
            return false;
        // RFC 4253 section 8: 1 < e < p-1, and the same for f.
        if (BN_cmp(peer.get(), BN_value_one()) <= 0 || BN_cmp(peer.get(), pMinus1.get()) >= 0)
            return false;
        if (BN_mod_exp_mont_consttime(k.get(), peer.get(), m_x.get(), m_p.get(), ctx.get(), nullptr) != 1)
            return false;
        sharedSecret.SetSensitive(true);
        sharedSecret.Clear();
        AppendBnMagnitude(sharedSecret, k.get());
        return true;
    }

private:
    Bn m_x;
    Bn m_p;
    Bn m_g;
    const char* m_digest;
    bool m_groupExchange;
};
}

bool ComputeDigest(const char* name, ByteView data, SSHBuffer& out)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    unsigned int length = 0;
    std::uint8_t* at = out.Extend(EVP_MAX_MD_SIZE);
    bool ok = md != nullptr && EVP_Digest(data.data(), data.size(), at, &length, md, nullptr) == 1;
    EVP_MD_free(md);
    out.Resize(out.GetDataLength() - EVP_MAX_MD_SIZE + (ok ? length : 0));
    return ok;
}

bool KeyExchangeMethod::ComputeExchangeHash(const SSHBuffer& prefix, ByteView clientPublic, ByteView serverPublic,
                                            SSHBuffer& sharedSecret, SSHBuffer& exchangeHash) const
{
    SSHBuffer k;
    k.SetSensitive(true);
    k.AppendMpint(sharedSecret.View());
    SSHBuffer hashInput;
    hashInput.SetSensitive(true);
    hashInput.AppendBytes(prefix.GetDataPointer(), prefix.GetDataLength());
    if (PublicIsMpint())
    {
        hashInput.AppendMpint(clientPublic);
        hashInput.AppendMpint(serverPublic);
    }
    else
    {
        hashInput.AppendString(clientPublic);
        hashInput.AppendString(serverPublic);
    }
    hashInput.AppendBytes(k.GetDataPointer(), k.GetDataLength());
    sharedSecret = std::move(k);
    sharedSecret.SetSensitive(true);
    return ComputeDigest(DigestName(), hashInput.View(), exchangeHash);
}

std::unique_ptr<KeyExchangeMethod> KeyExchangeMethod::Create(std::string_view name)
{
    if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org")
        return std::make_unique<Curve25519>();
    if (name == "ecdh-sha2-nistp256")
        return std::make_unique<EllipticCurve>("P-256", "SHA256");
    if (name == "ecdh-sha2-nistp384")
        return std::make_unique<EllipticCurve>("P-384", "SHA384");
    if (name == "ecdh-sha2-nistp521")
        return std::make_unique<EllipticCurve>("P-521", "SHA512");
    if (name == "diffie-hellman-group14-sha256")
        return std::make_unique<DiffieHellman>(BN_get_rfc3526_prime_2048, "SHA256", false);
    if (name == "diffie-hellman-group16-sha512")
        return std::make_unique<DiffieHellman>(BN_get_rfc3526_prime_4096, "SHA512", false);
    if (name == "diffie-hellman-group18-sha512")
        return std::make_unique<DiffieHellman>(BN_get_rfc3526_prime_8192, "SHA512", false);
    if (name == "diffie-hellman-group14-sha1")
        return std::make_unique<DiffieHellman>(BN_get_rfc3526_prime_2048, "SHA1", false);
    if (name == "diffie-hellman-group1-sha1")
        return std::make_unique<DiffieHellman>(BN_get_rfc2409_prime_1024, "SHA1", false);
    if (name == "diffie-hellman-group-exchange-sha256")
        return std::make_unique<DiffieHellman>(nullptr, "SHA256", true);
    if (name == "diffie-hellman-group-exchange-sha1")
        return std::make_unique<DiffieHellman>(nullptr, "SHA1", true);
    return nullptr;
}
}
