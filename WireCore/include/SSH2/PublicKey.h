#pragma once
// A public key of a known algorithm: loaded from its SSH blob, compared, copied, and used to verify signatures.

#include "SSH2/KeyBase.h"

#include <memory>

namespace SSH2
{
class PublicKey : public KeyBase
{
public:
    static constexpr DWORD kKeyBlobMalformedId = 0xE1100052;
    static constexpr DWORD kSignatureInvalidId = 0xE110006F;

    // Null when WireCore knows no such algorithm. RFC 8332 names make an RSA key; "x509v3-sign-rsa" and
    // "x509v3-sign-dss" make a key whose blob is an X.509 certificate (it also has the ICertificate face).
    static PublicKey* Create(std::string_view algorithm);
    virtual PublicKey* Copy() const;

    virtual bool LoadBlob(ByteView blob);
    // The name the key was created with (what PK_OK echoes), not necessarily the blob type.
    const std::string& GetAlgorithmName() const { return m_algorithm; }
    bool Equals(const PublicKey& other) const;

    // Signature verification over data fed in pieces; the signature blob's algorithm must be the key's algorithm
    // name.
    void BeginVerify();
    void Update(std::uint32_t value);
    void UpdateBytes(const void* data, std::size_t length);
    bool VerifySignature(ByteView signatureBlob);

    // One-shot form of the above.
    bool Verify(ByteView data, ByteView signatureBlob) const;

    // Adopts key material (used by the private key's public half and by key stores).
    bool Adopt(evp_pkey_st* key);

protected:
    explicit PublicKey(std::string algorithm) : m_algorithm(std::move(algorithm)) {}
    PublicKey(const PublicKey& other) = default;
    // The algorithm named in signature blobs.
    virtual std::string_view SignatureAlgorithm() const { return m_algorithm; }

private:
    std::string m_algorithm;
    SSHBuffer m_signed;
};
}
