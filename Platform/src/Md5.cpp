/*
 * Computes MD5 digests and HMAC-MD5 through OpenSSL, with a digest object that remembers any
 * failed step until Final reports it and starts the object afresh.
 */
#include "Win32/Md5.h"

#include <openssl/evp.h>

namespace
{
// The default provider's MD5, also when FIPS mode made "fips=yes" the default property.
constexpr char kOutsideFips[] = "-fips";

EVP_MD* FetchMd5()
{
    // Fetched once for the process and shared by all digests; a failed fetch is kept as null,
    // which makes each of them fail.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", kOutsideFips);
    return md5;
}
}

Md5Digest::Md5Digest() : m_context(EVP_MD_CTX_new()), m_failed(false)
{
    auto* context = static_cast<EVP_MD_CTX*>(m_context);
    m_failed = context == nullptr || FetchMd5() == nullptr || EVP_DigestInit_ex2(context, FetchMd5(), nullptr) != 1;
}

Md5Digest::~Md5Digest()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

void Md5Digest::Update(const void* bytes, std::size_t count)
{
    // After one failure further data is ignored, so callers need to check only Final.
    if (!m_failed && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), bytes, count) != 1)
        m_failed = true;
}

bool Md5Digest::Final(BYTE* digest)
{
    auto* context = static_cast<EVP_MD_CTX*>(m_context);
    unsigned int length = 0;
    const bool done = !m_failed && EVP_DigestFinal_ex(context, digest, &length) == 1 &&
                      length == MD5_DIGEST_LENGTH_BYTES;
    // A finished context takes no more data, so it is initialized again for the next message,
    // whatever the outcome of this one.
    m_failed = context == nullptr || FetchMd5() == nullptr || EVP_DigestInit_ex2(context, FetchMd5(), nullptr) != 1;
    return done;
}

bool HmacMd5(const void* key, std::size_t keyLength, const void* data, std::size_t length, BYTE* digest)
{
    size_t written = 0;
    return EVP_Q_mac(nullptr, "HMAC", kOutsideFips, "MD5", nullptr, key, keyLength,
                     static_cast<const unsigned char*>(data), length, digest, MD5_DIGEST_LENGTH_BYTES,
                     &written) != nullptr &&
           written == MD5_DIGEST_LENGTH_BYTES;
}
