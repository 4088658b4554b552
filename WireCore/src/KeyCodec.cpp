#include "KeyCodec.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

namespace SSH2::KeyCodec
{
namespace
{
struct BnDeleter
{
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct BldDeleter
{
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter
{
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxDeleter
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct Curve
{
    const char* sshName;   // "nistp256"
    const char* groupName; // OpenSSL's group name
    const char* digest;
    int bits;
};

// NIST's prime curves, each of cofactor 1 (which MakeEc's check of a point relies on).
constexpr Curve kCurves[] = {
    {"nistp256", "P-256", "SHA256", 256},
    {"nistp384", "P-384", "SHA384", 384},
    {"nistp521", "P-521", "SHA512", 521},
};

const Curve* CurveBySshName(std::string_view name)
{
    for (const Curve& curve : kCurves)
        if (name == curve.sshName)
            return &curve;
    return nullptr;
}

const Curve* CurveOf(EVP_PKEY* key)
{
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
        return nullptr;
    std::string_view name(group, length);
    for (const Curve& curve : kCurves)
        if (name == curve.groupName || (curve.bits == 256 && name == "prime256v1") ||
            (curve.bits == 384 && name == "secp384r1") || (curve.bits == 521 && name == "secp521r1"))
            return &curve;
    return nullptr;
}

Bn ToBn(ByteView magnitude)
{
    return Bn(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
}

Bn GetBn(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return nullptr;
    return Bn(bn);
}

void AppendBn(SSHBuffer& out, const BIGNUM* bn)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    out.AppendMpint(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool AppendBnParam(SSHBuffer& out, EVP_PKEY* key, const char* name)
{
    Bn bn = GetBn(key, name);
    if (!bn)
        return false;
    AppendBn(out, bn.get());
    return true;
}

bool ReadBn(WireReader& reader, Bn& bn)
{
    ByteView magnitude;
    if (!reader.GetPositiveMpint(magnitude))
        return false;
    bn = ToBn(magnitude);
    return bn != nullptr;
}

Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld, bool isPrivate)
{
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return Pkey(key);
}

Pkey MakeRsa(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
             const BIGNUM* iqmp)
{
    std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1)
        return nullptr;
    Bn dmp1, dmq1;
    if (d != nullptr)
    {
        Bn p1(BN_dup(p)), q1(BN_dup(q));
        dmp1.reset(BN_new());
        dmq1.reset(BN_new());
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnCtx(BN_CTX_new(), BN_CTX_free);
        if (!p1 || !q1 || !dmp1 || !dmq1 || !bnCtx || BN_sub_word(p1.get(), 1) != 1 ||
            BN_sub_word(q1.get(), 1) != 1 || BN_mod(dmp1.get(), d, p1.get(), bnCtx.get()) != 1 ||
            BN_mod(dmq1.get(), d, q1.get(), bnCtx.get()) != 1)
            return nullptr;
        if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp) != 1)
            return nullptr;
    }
    return FromParams("RSA", bld.get(), d != nullptr);
}

Pkey MakeDsa(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, const BIGNUM* y, const BIGNUM* x)
{
    std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y) != 1 ||
        (x != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, x) != 1))
        return nullptr;
    return FromParams("DSA", bld.get(), x != nullptr);
}

// A curve's parameters as a key without a point, made once for the process and never freed: a public key copies
// them and takes its point, which costs a fraction of building the curve's group again from its name for each key
// read (a logon reads the offered key and the stored ones). They are made under the properties in force, kept apart
// for FIPS mode, which the service can turn on after a key was read.
EVP_PKEY* CurveParameters(const Curve& curve)
{
    struct Made
    {
        std::once_flag once;
        std::array<EVP_PKEY*, std::size(kCurves)> keys {};
    };
    static Made made[2];
    Made& mode = made[EVP_default_properties_is_fips_enabled(nullptr) == 1 ? 1 : 0];
    std::call_once(mode.once, [&mode] {
        for (std::size_t i = 0; i < std::size(kCurves); ++i)
        {
            OSSL_PARAM group[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurves[i].groupName), 0),
                OSSL_PARAM_construct_end()};
            PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
            if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
                EVP_PKEY_fromdata(ctx.get(), &mode.keys[i], EVP_PKEY_KEY_PARAMETERS, group);
        }
    });
    return mode.keys[static_cast<std::size_t>(&curve - kCurves)];
}

Pkey MakeEc(const Curve& curve, ByteView point, const BIGNUM* d)
{
    Pkey key;
    if (d == nullptr)
    {
        EVP_PKEY* parameters = CurveParameters(curve);
        key.reset(EVP_PKEY_new());
        if (parameters == nullptr || !key || EVP_PKEY_copy_parameters(key.get(), parameters) != 1 ||
            EVP_PKEY_set1_encoded_public_key(key.get(), point.data(), point.size()) != 1)
            return nullptr;
    }
    else
    {
        std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
        if (!bld ||
            OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.groupName, 0) != 1 ||
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
            OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1)
            return nullptr;
        key = FromParams("EC", bld.get(), true);
    }
    // Neither way of making the key proves that the point lies on the curve; a check does. The quick check (not the
    // point at infinity, coordinates in the field, on the curve) is the whole proof on these curves: their cofactor
    // is 1, so every other point of the curve has the group's order, and the full check's multiplication by that
    // order (most of a key's reading) would only confirm it.
    if (key)
    {
        PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
        if (!check || EVP_PKEY_public_check_quick(check.get()) != 1)
            return nullptr;
    }
    return key;
}

bool EcPoint(EVP_PKEY* key, SSHBuffer& out)
{
    std::uint8_t point[200];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1)
        return false;
    out.AppendString(point, length);
    return true;
}

const char* DigestFor(std::string_view algorithm)
{
    if (algorithm == "rsa-sha2-512" || algorithm == "ecdsa-sha2-nistp521")
        return "SHA512";
    if (algorithm == "rsa-sha2-256" || algorithm == "ecdsa-sha2-nistp256")
        return "SHA256";
    if (algorithm == "ecdsa-sha2-nistp384")
        return "SHA384";
    if (algorithm == "ssh-rsa" || algorithm == "ssh-dss")
        return "SHA1";
    return nullptr;
}

bool RawSign(EVP_PKEY* key, const char* digest, ByteView data, std::vector<std::uint8_t>& signature)
{
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
        return false;
    signature.resize(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1)
        return false;
    signature.resize(length);
    return true;
}

bool RawVerify(EVP_PKEY* key, const char* digest, ByteView data, ByteView signature)
{
    MdCtx ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

void FixedWidth(const BIGNUM* bn, std::size_t width, SSHBuffer& out)
{
    std::uint8_t* at = out.Extend(width);
    BN_bn2binpad(bn, at, static_cast<int>(width));
}
}

KeyFamily FamilyOf(std::string_view algorithm, std::string* blobType)
{
    KeyFamily family = KeyFamily::None;
    std::string type(algorithm);
    if (algorithm == "ssh-rsa" || algorithm == "rsa-sha2-256" || algorithm == "rsa-sha2-512")
    {
        family = KeyFamily::Rsa;
        type = "ssh-rsa";
    }
    else if (algorithm == "ssh-dss")
        family = KeyFamily::Dsa;
    else if (algorithm == "ssh-ed25519")
        family = KeyFamily::Ed25519;
    else if (algorithm.starts_with("ecdsa-sha2-") && CurveBySshName(algorithm.substr(11)) != nullptr)
        family = KeyFamily::Ecdsa;
    if (blobType != nullptr)
        *blobType = family == KeyFamily::None ? std::string() : type;
    return family;
}

std::string BlobTypeOf(EVP_PKEY* key)
{
    switch (EVP_PKEY_get_base_id(key))
    {
    case EVP_PKEY_RSA:
        return "ssh-rsa";
    case EVP_PKEY_DSA:
        return "ssh-dss";
    case EVP_PKEY_ED25519:
        return "ssh-ed25519";
    case EVP_PKEY_EC:
        if (const Curve* curve = CurveOf(key))
            return std::string("ecdsa-sha2-") + curve->sshName;
        return {};
    default:
        return {};
    }
}

std::string SignatureAlgorithmsFor(std::string_view blobType)
{
    if (blobType == "ssh-rsa")
        return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
    return std::string(blobType);
}

bool WritePublicBlob(EVP_PKEY* key, SSHBuffer& out)
{
    std::string type = BlobTypeOf(key);
    if (type.empty())
        return false;
    out.AppendString(type);
    switch (EVP_PKEY_get_base_id(key))
    {
    case EVP_PKEY_RSA:
        return AppendBnParam(out, key, OSSL_PKEY_PARAM_RSA_E) && AppendBnParam(out, key, OSSL_PKEY_PARAM_RSA_N);
    case EVP_PKEY_DSA:
        return AppendBnParam(out, key, OSSL_PKEY_PARAM_FFC_P) && AppendBnParam(out, key, OSSL_PKEY_PARAM_FFC_Q) &&
               AppendBnParam(out, key, OSSL_PKEY_PARAM_FFC_G) && AppendBnParam(out, key, OSSL_PKEY_PARAM_PUB_KEY);
    case EVP_PKEY_ED25519:
    {
        std::uint8_t raw[32];
        std::size_t length = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1)
            return false;
        out.AppendString(raw, length);
        return true;
    }
    case EVP_PKEY_EC:
        out.AppendString(std::string_view(CurveOf(key)->sshName));
        return EcPoint(key, out);
    default:
        return false;
    }
}

Pkey ReadPublicBlob(ByteView blob, std::string* blobType)
{
    WireReader reader(blob);
    std::string type;
    if (!reader.GetString(type))
        return nullptr;
    Pkey key;
    switch (FamilyOf(type))
    {
    case KeyFamily::Rsa:
    {
        Bn e, n;
        if (type == "ssh-rsa" && ReadBn(reader, e) && ReadBn(reader, n))
            key = MakeRsa(n.get(), e.get(), nullptr, nullptr, nullptr, nullptr);
        break;
    }
    case KeyFamily::Dsa:
    {
        Bn p, q, g, y;
        if (ReadBn(reader, p) && ReadBn(reader, q) && ReadBn(reader, g) && ReadBn(reader, y))
            key = MakeDsa(p.get(), q.get(), g.get(), y.get(), nullptr);
        break;
    }
    case KeyFamily::Ed25519:
    {
        ByteView raw;
        if (reader.GetString(raw) && raw.size() == 32)
            key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
        break;
    }
    case KeyFamily::Ecdsa:
    {
        std::string curveName;
        ByteView point;
        const Curve* curve = CurveBySshName(type.substr(11));
        if (reader.GetString(curveName) && curveName == curve->sshName && reader.GetString(point))
            key = MakeEc(*curve, point, nullptr);
        break;
    }
    case KeyFamily::None:
        break;
    }
    if (!key || !reader.AtEnd())
        return nullptr;
    if (blobType != nullptr)
        *blobType = type;
    return key;
}

bool WritePrivateFields(EVP_PKEY* key, SSHBuffer& out)
{
    switch (EVP_PKEY_get_base_id(key))
    {
    case EVP_PKEY_RSA:
        return AppendBnParam(out, key, OSSL_PKEY_PARAM_RSA_N) && AppendBnParam(out, key, OSSL_PKEY_PARAM_RSA_E) &&
               AppendBnParam(out, key, OSSL_PKEY_PARAM_RSA_D) &&
               AppendBnParam(out, key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1) &&
               AppendBnParam(out, key, OSSL_PKEY_PARAM_RSA_FACTOR1) &&
               AppendBnParam(out, key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    case EVP_PKEY_DSA:
        return AppendBnParam(out, key, OSSL_PKEY_PARAM_FFC_P) && AppendBnParam(out, key, OSSL_PKEY_PARAM_FFC_Q) &&
               AppendBnParam(out, key, OSSL_PKEY_PARAM_FFC_G) && AppendBnParam(out, key, OSSL_PKEY_PARAM_PUB_KEY) &&
               AppendBnParam(out, key, OSSL_PKEY_PARAM_PRIV_KEY);
    case EVP_PKEY_ED25519:
    {
        std::uint8_t both[64];
        std::size_t publicLength = 32, privateLength = 32;
        if (EVP_PKEY_get_raw_private_key(key, both, &privateLength) != 1 ||
            EVP_PKEY_get_raw_public_key(key, both + 32, &publicLength) != 1)
            return false;
        out.AppendString(both + 32, 32);
        out.AppendString(both, 64);
        OPENSSL_cleanse(both, sizeof both);
        return true;
    }
    case EVP_PKEY_EC:
        out.AppendString(std::string_view(CurveOf(key)->sshName));
        return EcPoint(key, out) && AppendBnParam(out, key, OSSL_PKEY_PARAM_PRIV_KEY);
    default:
        return false;
    }
}

Pkey ReadPrivateFields(std::string_view blobType, WireReader& reader)
{
    switch (FamilyOf(blobType))
    {
    case KeyFamily::Rsa:
    {
        Bn n, e, d, iqmp, p, q;
        if (blobType == "ssh-rsa" && ReadBn(reader, n) && ReadBn(reader, e) && ReadBn(reader, d) &&
            ReadBn(reader, iqmp) && ReadBn(reader, p) && ReadBn(reader, q))
            return MakeRsa(n.get(), e.get(), d.get(), p.get(), q.get(), iqmp.get());
        return nullptr;
    }
    case KeyFamily::Dsa:
    {
        Bn p, q, g, y, x;
        if (ReadBn(reader, p) && ReadBn(reader, q) && ReadBn(reader, g) && ReadBn(reader, y) && ReadBn(reader, x))
            return MakeDsa(p.get(), q.get(), g.get(), y.get(), x.get());
        return nullptr;
    }
    case KeyFamily::Ed25519:
    {
        ByteView publicKey, both;
        if (!reader.GetString(publicKey) || !reader.GetString(both) || publicKey.size() != 32 || both.size() != 64)
            return nullptr;
        Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, both.data(), 32));
        std::uint8_t derived[32];
        std::size_t length = sizeof derived;
        if (!key || EVP_PKEY_get_raw_public_key(key.get(), derived, &length) != 1 ||
            std::memcmp(derived, publicKey.data(), 32) != 0)
            return nullptr;
        return key;
    }
    case KeyFamily::Ecdsa:
    {
        std::string curveName;
        ByteView point;
        Bn d;
        const Curve* curve = CurveBySshName(blobType.substr(11));
        if (!reader.GetString(curveName) || curveName != curve->sshName || !reader.GetString(point) ||
            !ReadBn(reader, d))
            return nullptr;
        return MakeEc(*curve, point, d.get());
    }
    case KeyFamily::None:
        break;
    }
    return nullptr;
}

bool Sign(EVP_PKEY* key, std::string_view algorithm, ByteView data, SSHBuffer& signatureBlob)
{
    std::string blobType;
    KeyFamily family = FamilyOf(algorithm, &blobType);
    if (family == KeyFamily::None || blobType != BlobTypeOf(key))
        return false;
    std::vector<std::uint8_t> raw;
    if (!RawSign(key, DigestFor(algorithm), data, raw))
        return false;
    signatureBlob.AppendString(algorithm);
    switch (family)
    {
    case KeyFamily::Rsa:
    case KeyFamily::Ed25519:
        signatureBlob.AppendString(raw);
        return true;
    case KeyFamily::Ecdsa:
    {
        const std::uint8_t* at = raw.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(raw.size()));
        if (sig == nullptr)
            return false;
        SSHBuffer inner;
        AppendBn(inner, ECDSA_SIG_get0_r(sig));
        AppendBn(inner, ECDSA_SIG_get0_s(sig));
        ECDSA_SIG_free(sig);
        signatureBlob.AppendString(inner.View());
        return true;
    }
    case KeyFamily::Dsa:
    {
        const std::uint8_t* at = raw.data();
        DSA_SIG* sig = d2i_DSA_SIG(nullptr, &at, static_cast<long>(raw.size()));
        if (sig == nullptr)
            return false;
        const BIGNUM *r = nullptr, *s = nullptr;
        DSA_SIG_get0(sig, &r, &s);
        signatureBlob.AppendUint32(40);
        bool ok = BN_num_bytes(r) <= 20 && BN_num_bytes(s) <= 20;
        FixedWidth(r, 20, signatureBlob);
        FixedWidth(s, 20, signatureBlob);
        DSA_SIG_free(sig);
        return ok;
    }
    case KeyFamily::None:
        break;
    }
    return false;
}

bool Verify(EVP_PKEY* key, std::string_view algorithm, ByteView data, ByteView signatureBlob)
{
    std::string blobType;
    KeyFamily family = FamilyOf(algorithm, &blobType);
    if (family == KeyFamily::None || blobType != BlobTypeOf(key))
        return false;
    WireReader reader(signatureBlob);
    std::string name;
    ByteView raw;
    if (!reader.GetString(name) || name != algorithm || !reader.GetString(raw) || !reader.AtEnd())
        return false;
    switch (family)
    {
    case KeyFamily::Rsa:
    {
        // Some signers drop leading zero bytes; RSA verification wants the modulus width.
        std::size_t width = static_cast<std::size_t>(EVP_PKEY_get_size(key));
        if (raw.size() > width)
            return false;
        std::vector<std::uint8_t> padded(width - raw.size(), 0);
        padded.insert(padded.end(), raw.begin(), raw.end());
        return RawVerify(key, DigestFor(algorithm), data, padded);
    }
    case KeyFamily::Ed25519:
        return raw.size() == 64 && RawVerify(key, nullptr, data, raw);
    case KeyFamily::Ecdsa:
    {
        WireReader inner(raw);
        ByteView r, s;
        if (!inner.GetPositiveMpint(r) || !inner.GetPositiveMpint(s) || !inner.AtEnd())
            return false;
        ECDSA_SIG* sig = ECDSA_SIG_new();
        BIGNUM* rb = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
        BIGNUM* sb = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
        if (sig == nullptr || rb == nullptr || sb == nullptr || ECDSA_SIG_set0(sig, rb, sb) != 1)
        {
            BN_free(rb);
            BN_free(sb);
            ECDSA_SIG_free(sig);
            return false;
        }
        std::uint8_t* der = nullptr;
        int length = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);
        bool ok = length > 0 && RawVerify(key, DigestFor(algorithm), data,
                                          ByteView(der, static_cast<std::size_t>(length)));
        OPENSSL_free(der);
        return ok;
    }
    case KeyFamily::Dsa:
    {
        if (raw.size() != 40)
            return false;
        DSA_SIG* sig = DSA_SIG_new();
        BIGNUM* rb = BN_bin2bn(raw.data(), 20, nullptr);
        BIGNUM* sb = BN_bin2bn(raw.data() + 20, 20, nullptr);
        if (sig == nullptr || rb == nullptr || sb == nullptr || DSA_SIG_set0(sig, rb, sb) != 1)
        {
            BN_free(rb);
            BN_free(sb);
            DSA_SIG_free(sig);
            return false;
        }
        std::uint8_t* der = nullptr;
        int length = i2d_DSA_SIG(sig, &der);
        DSA_SIG_free(sig);
        bool ok = length > 0 && RawVerify(key, "SHA1", data, ByteView(der, static_cast<std::size_t>(length)));
        OPENSSL_free(der);
        return ok;
    }
    case KeyFamily::None:
        break;
    }
    return false;
}

Pkey Generate(KeyFamily family, unsigned bits, int (*progress)(EVP_PKEY_CTX*), void* context)
{
    PkeyCtx ctx;
    Pkey params;
    switch (family)
    {
    case KeyFamily::Rsa:
        ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1)
            return nullptr;
        break;
    case KeyFamily::Ed25519:
        ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1)
            return nullptr;
        break;
    case KeyFamily::Ecdsa:
    {
        const char* group = bits == 256 ? "P-256" : bits == 384 ? "P-384" : bits == 521 ? "P-521" : nullptr;
        ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (group == nullptr || !ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_group_name(ctx.get(), group) != 1)
            return nullptr;
        break;
    }
    case KeyFamily::Dsa:
    {
        PkeyCtx paramCtx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
        EVP_PKEY* made = nullptr;
        if (!paramCtx || EVP_PKEY_paramgen_init(paramCtx.get()) != 1 ||
            EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), bits) != 1 ||
            EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramCtx.get(), bits <= 1024 ? 160 : 256) != 1)
            return nullptr;
        if (progress != nullptr)
        {
            EVP_PKEY_CTX_set_app_data(paramCtx.get(), context);
            EVP_PKEY_CTX_set_cb(paramCtx.get(), progress);
        }
        if (EVP_PKEY_paramgen(paramCtx.get(), &made) != 1)
            return nullptr;
        params.reset(made);
        ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1)
            return nullptr;
        break;
    }
    case KeyFamily::None:
        return nullptr;
    }
    if (progress != nullptr)
    {
        EVP_PKEY_CTX_set_app_data(ctx.get(), context);
        EVP_PKEY_CTX_set_cb(ctx.get(), progress);
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return nullptr;
    return Pkey(key);
}

bool RsaExponentIs3(EVP_PKEY* key)
{
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return false;
    Bn e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
    return e && BN_is_word(e.get(), 3);
}
}
