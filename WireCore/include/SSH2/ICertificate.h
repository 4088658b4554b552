#pragma once
// The face of a public key whose blob is an X.509 certificate ("x509v3-sign-rsa", "x509v3-sign-dss"): a key
// made by PublicKey::Create for those names can be cast to it.
//
// Validation trusts the self-signed certificates of the folder certstores/local/CA under the system root (PEM
// files, any number of certificates each); the other certificates there serve as intermediates. Revocation
// lists come from the folder certstores/local/CRL beside it (PEM or DER); nothing is fetched from the network.

#include "Win32/Types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace SSH2
{
class ICertificate
{
public:
    virtual ~ICertificate() = default;

    // Builds and checks the chain up to a trusted certificate, on the current time. With CRL checking, chain
    // option 0 checks the certificate's own revocation, 1 and 2 every certificate of the chain; a certificate
    // whose issuer has no list is refused. Every list is local, so "use cache only" changes nothing. A failure
    // leaves the key's last error naming the reason.
    virtual bool Validate(bool crlChecking, std::uint32_t chainOptions, bool cacheOnly) = 0;
    // The chain that Validate built, from the certificate itself (index 0) up to the trusted one; before a
    // successful Validate only the certificate itself. Null past the end; the caller deletes each.
    virtual ICertificate* GetChainCertificate(std::size_t index) const = 0;

    // One-line texts for logs: the names in RFC 2253 order and the serial number in hex.
    virtual std::string GetSubjectText() const = 0;
    virtual std::string GetIssuerText() const = 0;
    virtual std::string GetSerialNumberText() const = 0;
    // The names an administrator knows the certificate and its issuer by: the common name, else the first of the
    // organisational unit, the organisation and the e-mail address, else the whole name as GetSubjectText has it.
    virtual std::string GetSubjectDisplayName() const = 0;
    virtual std::string GetIssuerDisplayName() const = 0;
    // What names the certificate in a certificate map: its serial number least significant byte first, and its
    // issuer's DER encoding. MatchesIssuerAndSerial takes both as given here.
    virtual std::vector<BYTE> GetSerialNumber() const = 0;
    virtual std::vector<BYTE> GetIssuerBlob() const = 0;
    // The SHA-1 hash of the DER certificate (20 bytes). With no buffer, or one too short, only the length is
    // set and the answer is false.
    virtual bool GetThumbprint(BYTE* buffer, DWORD* length) const = 0;
    // The serial number is given least significant byte first, the issuer as its DER encoding.
    virtual bool MatchesIssuerAndSerial(const BYTE* serial, std::size_t serialLength, const BYTE* issuer,
                                        std::size_t issuerLength) const = 0;
    // The user principal name of the subject's alternative names (the otherName 1.3.6.1.4.1.311.20.2.3).
    virtual std::optional<std::string> GetSubjectAltNameUpn() const = 0;
};
}
