#include "SSH2/PrivateKey.h"

#include "KeyCodec.h"

#include <openssl/evp.h>

namespace SSH2
{
namespace
{
constexpr std::uint32_t kDsaLengthError = 0xE1110031;
constexpr std::uint32_t kRsaLengthError = 0xE1110032;
constexpr std::uint32_t kEcdsaLengthError = 0xE1110033;
constexpr std::uint32_t kGenerationFailed = 0xE1110034;

int OnProgress(EVP_PKEY_CTX* ctx)
{
    auto* sink = static_cast<PrivateKey::GenerationProgressSink*>(EVP_PKEY_CTX_get_app_data(ctx));
    if (sink == nullptr)
        return 1;
    return sink->OnGenerationProgress(EVP_PKEY_CTX_get_keygen_info(ctx, 0), EVP_PKEY_CTX_get_keygen_info(ctx, 1))
               ? 0
               : 1;
}
}

PrivateKey* PrivateKey::Create(std::string_view algorithm)
{
    if (KeyCodec::FamilyOf(algorithm) == KeyFamily::None)
        return nullptr;
    return new PrivateKey(std::string(algorithm));
}

bool PrivateKey::Generate(unsigned bits, GenerationProgressSink* sink)
{
    KeyFamily family = KeyCodec::FamilyOf(m_algorithm);
    switch (family)
    {
    case KeyFamily::Dsa:
        if (bits % 64 != 0 || bits < 512 || bits > 3072)
            return (m_status = kDsaLengthError), false;
        break;
    case KeyFamily::Rsa:
        if (bits < 512 || bits > 16384)
            return (m_status = kRsaLengthError), false;
        break;
    case KeyFamily::Ecdsa:
        bits = static_cast<unsigned>(std::stoi(m_algorithm.substr(m_algorithm.size() - 3)));
        break;
    default:
        break;
    }
    if (family == KeyFamily::Ecdsa && bits != 256 && bits != 384 && bits != 521)
        return (m_status = kEcdsaLengthError), false;
    Pkey key = KeyCodec::Generate(family, bits, sink != nullptr ? OnProgress : nullptr, sink);
    if (!key || !SetKey(key.get()))
        return (m_status = kGenerationFailed), false;
    key.release();
    m_status = 0;
    return true;
}

PublicKey* PrivateKey::GetPublicKey() const
{
    if (!HasKey())
        return nullptr;
    PublicKey* key = PublicKey::Create(GetKeyType());
    SSHBuffer blob(GetBlob());
    Pkey material = KeyCodec::ReadPublicBlob(blob.View());
    if (key == nullptr || !material || !key->Adopt(material.release()))
    {
        delete key;
        return nullptr;
    }
    for (const auto& [name, value] : GetAttributes())
        key->SetAttribute(name, value.c_str());
    return key;
}

bool PrivateKey::Sign(std::string_view algorithm, ByteView data, SSHBuffer& signatureBlob) const
{
    return HasKey() && KeyCodec::Sign(GetKey(), algorithm, data, signatureBlob);
}

bool PrivateKey::Adopt(evp_pkey_st* key)
{
    return SetKey(key);
}
}
