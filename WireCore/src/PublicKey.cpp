#include "SSH2/PublicKey.h"

#include "CertificateKey.h"
#include "KeyCodec.h"

#include <cstring>

namespace SSH2
{
PublicKey* PublicKey::Create(std::string_view algorithm)
{
    if (CertificateKey::IsAlgorithm(algorithm))
        return new CertificateKey(std::string(algorithm));
    if (KeyCodec::FamilyOf(algorithm) == KeyFamily::None)
        return nullptr;
    return new PublicKey(std::string(algorithm));
}

PublicKey* PublicKey::Copy() const
{
    return new PublicKey(*this);
}

bool PublicKey::LoadBlob(ByteView blob)
{
    std::string blobType, expected;
    KeyCodec::FamilyOf(m_algorithm, &expected);
    Pkey key = KeyCodec::ReadPublicBlob(blob, &blobType);
    if (!key || blobType != expected || !SetKey(key.get()))
    {
        SetLastError(kKeyBlobMalformedId, m_algorithm.c_str());
        return false;
    }
    key.release();
    SetLastError(0);
    return true;
}

bool PublicKey::Adopt(evp_pkey_st* key)
{
    return SetKey(key);
}

bool PublicKey::Equals(const PublicKey& other) const
{
    const SSHBuffer& a = GetBlob();
    const SSHBuffer& b = other.GetBlob();
    return HasKey() && a.GetDataLength() == b.GetDataLength() &&
           std::memcmp(a.GetDataPointer(), b.GetDataPointer(), a.GetDataLength()) == 0;
}

void PublicKey::BeginVerify()
{
    m_signed.Clear();
}

void PublicKey::Update(std::uint32_t value)
{
    m_signed.AppendUint32(value);
}

void PublicKey::UpdateBytes(const void* data, std::size_t length)
{
    m_signed.AppendBytes(data, length);
}

bool PublicKey::VerifySignature(ByteView signatureBlob)
{
    bool ok = Verify(m_signed.View(), signatureBlob);
    m_signed.Clear();
    SetLastError(ok ? 0 : kSignatureInvalidId);
    return ok;
}

bool PublicKey::Verify(ByteView data, ByteView signatureBlob) const
{
    return HasKey() && KeyCodec::Verify(GetKey(), SignatureAlgorithm(), data, signatureBlob);
}
}
