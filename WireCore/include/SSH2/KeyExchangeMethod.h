#pragma once
// The arithmetic of one key exchange method on the server side: the server's ephemeral key, the shared secret,
// and the hash the exchange hash and the key derivation use (RFC 4253 section 8, RFC 4419, RFC 5656, RFC 8268,
// RFC 8731).

#include "SSH2/SSHBuffer.h"

#include <memory>
#include <string_view>

namespace SSH2
{
class PrimeTable;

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

    // Takes the client's public value (a point, or the magnitude of e), makes our ephemeral key and answers our
    // public value (point or magnitude of f) and the shared secret K as an unsigned big-endian magnitude. False
    // when the client's value is invalid.
    virtual bool Respond(ByteView clientPublic, SSHBuffer& serverPublic, SSHBuffer& sharedSecret) = 0;
};
}
