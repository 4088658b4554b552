#pragma once
// Conversions between OpenSSL keys and their SSH encodings: public key blobs (RFC 4253 6.6, RFC 5656 3.1,
// RFC 8709), the private fields of OpenSSH's key format, and signature blobs of every signature algorithm.

#include "SSH2/SSHBuffer.h"
#include "SSH2/WireReader.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace SSH2
{
struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

enum class KeyFamily
{
    None,
    Dsa,
    Rsa,
    Ecdsa,
    Ed25519
};

namespace KeyCodec
{
// The key family behind a public-key or signature algorithm name ("rsa-sha2-512" is RSA), and the blob type.
KeyFamily FamilyOf(std::string_view algorithm, std::string* blobType = nullptr);
// The blob type of a key ("ssh-rsa", "ecdsa-sha2-nistp384", ...).
std::string BlobTypeOf(EVP_PKEY* key);
// The signature algorithms that a key of this blob type can produce, most preferred first.
std::string SignatureAlgorithmsFor(std::string_view blobType);

bool WritePublicBlob(EVP_PKEY* key, SSHBuffer& out);
Pkey ReadPublicBlob(ByteView blob, std::string* blobType = nullptr);

// The private part of a key as OpenSSH's key format holds it, after the key type string.
bool WritePrivateFields(EVP_PKEY* key, SSHBuffer& out);
Pkey ReadPrivateFields(std::string_view blobType, WireReader& reader);

bool Sign(EVP_PKEY* key, std::string_view algorithm, ByteView data, SSHBuffer& signatureBlob);
// The blob's algorithm must be the one named (RFC 8332 names for RSA).
bool Verify(EVP_PKEY* key, std::string_view algorithm, ByteView data, ByteView signatureBlob);

// Key generation: bits for RSA and DSA, 256/384/521 for ECDSA, ignored for Ed25519.
Pkey Generate(KeyFamily family, unsigned bits, int (*progress)(EVP_PKEY_CTX*) = nullptr, void* context = nullptr);

bool RsaExponentIs3(EVP_PKEY* key);
}
}
