#pragma once
// A private key: generated or loaded from a key file, signs with the algorithms of its family, gives its public
// half.

#include "SSH2/KeyBase.h"
#include "SSH2/PublicKey.h"

namespace SSH2
{
class PrivateKey : public KeyBase
{
public:
    // Told during generation; answering true stops it.
    class GenerationProgressSink
    {
    public:
        virtual ~GenerationProgressSink() = default;
        virtual bool OnGenerationProgress(int stage, int count) = 0;
    };

    // Null for a name that WireCore cannot generate or load ("rsa-sha2-*" make RSA keys).
    static PrivateKey* Create(std::string_view algorithm);

    // Sizes: DSA a multiple of 64 (512..3072), RSA 512..16384, ECDSA 256, 384 or 521; Ed25519 ignores it.
    bool Generate(unsigned bits, GenerationProgressSink* sink);
    // 0 after success; otherwise one of the message ids of key generation.
    std::uint32_t GetStatus() const { return m_status; }

    // The public half with a copy of the attributes; owned by the caller.
    PublicKey* GetPublicKey() const;

    // The signature blob over data with the given algorithm of this key's family.
    bool Sign(std::string_view algorithm, ByteView data, SSHBuffer& signatureBlob) const;

    bool Adopt(evp_pkey_st* key);

private:
    explicit PrivateKey(std::string algorithm) : m_algorithm(std::move(algorithm)) {}

    std::string m_algorithm;
    std::uint32_t m_status = 0;
};
}
