#pragma once
// The arithmetic of one key exchange method for either end: our ephemeral key, the shared secret, and the hash
// the exchange hash and the key derivation use (RFC 4253 section 8, RFC 4419, RFC 5656, RFC 8268,
// RFC 8731).

#include "SSH2/SSHBuffer.h"

#include <memory>
#include <string_view>

namespace SSH2
{
class PrimeTable;

// The digest of data by OpenSSL's name for it, appended to out.
bool ComputeDigest(const char* name, ByteView data, SSHBuffer& out);

class KeyExchangeMethod
{
public:
    virtual ~KeyExchangeMethod() = default;

    static std::unique_ptr<KeyExchangeMethod> Create(std::string_view name);

    // OpenSSL's name of the exchange hash ("SHA256", ...).
    virtual const char* DigestName() const = 0;
    // Diffie-Hellman values travel as mpints, elliptic-curve points as strings.
    virtual bool PublicIsMpint() const = 0;
    virtual bool IsGroupExchange() const { return false; }
    // Group exchange: picks the group for the client's (min, n, max) from the primes; false when none fits.
    virtual bool ChooseGroup(const PrimeTable&, std::uint32_t, std::uint32_t, std::uint32_t) { return false; }
    // Group exchange: the chosen group's p and g as mpints, for the GROUP message and the exchange hash.
    virtual void AppendGroup(SSHBuffer&) const {}

    // Makes our ephemeral key and appends our public value (a point, or the magnitude of e or f).
    virtual bool Generate(SSHBuffer& ourPublic) = 0;
    // Takes the peer's public value and gives the shared secret K as an unsigned big-endian magnitude. False when
    // the peer's value is invalid.
    virtual bool Agree(ByteView peerPublic, SSHBuffer& sharedSecret) = 0;

    // The server's step: checks the client's value, makes our key and answers our value and the shared secret.
    bool Respond(ByteView clientPublic, SSHBuffer& serverPublic, SSHBuffer& sharedSecret)
    {
        return Generate(serverPublic) && Agree(clientPublic, sharedSecret);
    }

    // The exchange hash H over the fields both ends hash alike (identifications, KEXINITs, host key blob and any
    // group exchange values, already encoded in prefix), the two public values and K; sharedSecret is replaced by
    // K in its encoded (mpint) form, which the key derivation takes.
    bool ComputeExchangeHash(const SSHBuffer& prefix, ByteView clientPublic, ByteView serverPublic,
                             SSHBuffer& sharedSecret, SSHBuffer& exchangeHash) const;
};
}
