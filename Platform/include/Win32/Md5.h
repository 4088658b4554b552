#pragma once
// MD5 and HMAC-MD5 for the protocols that fix them (RADIUS). They are fetched outside the FIPS provider, so they
// keep working when the process runs in FIPS mode, where MD5 is not offered for general use.

#include "Win32/Types.h"

#include <cstddef>

constexpr DWORD MD5_DIGEST_LENGTH_BYTES = 16;

class Md5Digest
{
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    void Update(const void* bytes, std::size_t count);
    // Writes the 16-byte digest and starts a new one. False when the library cannot compute MD5.
    bool Final(BYTE* digest);

private:
    void* m_context;
    bool m_failed;
};

// The 16-byte HMAC-MD5 of the data under the key (RFC 2104). False when the library cannot compute it.
bool HmacMd5(const void* key, std::size_t keyLength, const void* data, std::size_t length, BYTE* digest);
