#pragma once
// The public key of an X.509 certificate: its blob is the DER certificate, its signatures are those of the
// certificate's key in the plain SSH forms ("ssh-rsa" with SHA-1, "ssh-dss").

#include "SSH2/ICertificate.h"
#include "SSH2/PublicKey.h"

#include <memory>
#include <vector>

struct x509_st;

namespace SSH2
{
class CertificateKey : public PublicKey, public ICertificate
{
public:
    static bool IsAlgorithm(std::string_view algorithm);
    // A key of the certificate (which it shares), named "x509v3-sign-dss" for a DSA key and "x509v3-sign-rsa" for
    // any other; null when the certificate has no usable key.
    static CertificateKey* FromCertificate(x509_st* certificate);

    explicit CertificateKey(std::string algorithm);
    CertificateKey(const CertificateKey& other);
    ~CertificateKey() override;

    PublicKey* Copy() const override;
    // The blob must be one DER certificate whose key suits the algorithm (RSA or DSA).
    bool LoadBlob(ByteView blob) override;

    bool Validate(bool crlChecking, std::uint32_t chainOptions, bool cacheOnly) override;
    ICertificate* GetChainCertificate(std::size_t index) const override;
    std::string GetSubjectText() const override;
    std::string GetIssuerText() const override;
    std::string GetSerialNumberText() const override;
    std::string GetSubjectDisplayName() const override;
    std::string GetIssuerDisplayName() const override;
    std::vector<BYTE> GetSerialNumber() const override;
    std::vector<BYTE> GetIssuerBlob() const override;
    bool GetThumbprint(BYTE* buffer, DWORD* length) const override;
    bool MatchesIssuerAndSerial(const BYTE* serial, std::size_t serialLength, const BYTE* issuer,
                                std::size_t issuerLength) const override;
    std::optional<std::string> GetSubjectAltNameUpn() const override;

protected:
    std::string_view SignatureAlgorithm() const override;

private:
    struct CertificateFree
    {
        void operator()(x509_st* certificate) const;
    };
    using Certificate = std::unique_ptr<x509_st, CertificateFree>;

    static Certificate Share(x509_st* certificate);
    bool Load(x509_st* certificate);

    Certificate m_certificate;
    std::vector<Certificate> m_chain;
};
}
