/*
 * Runs Blowfish over whole 8-byte blocks, with selectable byte order, key length and cipher block
 * chaining. Set the options first, then call Init, then Encrypt or Decrypt. m_chain carries over
 * from one call to the next, so data may be processed in pieces, but starting a new message needs
 * another Init.
 */
#include "Core/VCipherBlowfish.h"

// The block function and key schedule are OpenSSL's Blowfish; byte order and chaining are ours.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <cstring>

struct VCipherBlowfish::Schedule
{
    BF_KEY key;
};

VCipherBlowfish::VCipherBlowfish()
    : m_schedule(std::make_unique<Schedule>()), m_keyLength(16), m_chain {0, 0}, m_littleEndian(false),
      m_chaining(true)
{
    std::memset(&m_schedule->key, 0, sizeof m_schedule->key);
}

VCipherBlowfish::~VCipherBlowfish()
{
    // The schedule is derived from a secret key.
    OPENSSL_cleanse(&m_schedule->key, sizeof m_schedule->key);
}

DWORD VCipherBlowfish::GetBlockSize() const
{
    return 8;
}

DWORD VCipherBlowfish::GetKeySize() const
{
    return m_keyLength;
}

void VCipherBlowfish::SetLongKey()
{
    m_keyLength = 32;
}

void VCipherBlowfish::SetLittleEndian()
{
    m_littleEndian = true;
}

void VCipherBlowfish::SetNoChaining()
{
    m_chaining = false;
}

// Bytes 01 02 03 04 become 0x01020304 by default and 0x04030201 in little-endian mode. WriteBlock
// mirrors this.
void VCipherBlowfish::ReadBlock(const BYTE* in, DWORD words[2]) const
{
    for (int w = 0; w < 2; ++w)
    {
        const BYTE* p = in + 4 * w;
        words[w] = m_littleEndian ? (DWORD(p[3]) << 24) | (DWORD(p[2]) << 16) | (DWORD(p[1]) << 8) | p[0]
                                  : (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | p[3];
    }
}

void VCipherBlowfish::WriteBlock(const DWORD words[2], BYTE* out) const
{
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i)
        {
            const int shift = m_littleEndian ? 8 * i : 24 - 8 * i;
            out[4 * w + i] = static_cast<BYTE>(words[w] >> shift);
        }
}

// Reads m_keyLength bytes from the key, so the caller must supply 32 after SetLongKey and 16
// otherwise.
void VCipherBlowfish::Init(const BYTE iv[8], const BYTE* key)
{
    ReadBlock(iv, m_chain);
    BF_set_key(&m_schedule->key, static_cast<int>(m_keyLength), key);
}

DWORD VCipherBlowfish::Encrypt(BYTE* out, DWORD outLength, const BYTE* in, DWORD inLength)
{
    // Rounds the shorter length down to whole blocks: 20 bytes give 16. The rest is neither read
    // nor written, and the return value tells how much was processed.
    const DWORD length = (inLength < outLength ? inLength : outLength) & ~7u;
    for (DWORD offset = 0; offset < length; offset += 8)
    {
        DWORD block[2];
        ReadBlock(in + offset, block);
        BF_LONG data[2];
        if (m_chaining)
        {
            data[0] = block[0] ^ m_chain[0];
            data[1] = block[1] ^ m_chain[1];
        }
        else
        {
            data[0] = block[0];
            data[1] = block[1];
        }
        BF_encrypt(data, &m_schedule->key);
        const DWORD result[2] = {data[0], data[1]};
        if (m_chaining)
        {
            // The ciphertext words, before byte order is applied, are mixed into the next block.
            m_chain[0] = result[0];
            m_chain[1] = result[1];
        }
        WriteBlock(result, out + offset);
    }
    return length;
}

DWORD VCipherBlowfish::Decrypt(BYTE* out, DWORD outLength, const BYTE* in, DWORD inLength)
{
    const DWORD length = (inLength < outLength ? inLength : outLength) & ~7u;
    for (DWORD offset = 0; offset < length; offset += 8)
    {
        DWORD block[2];
        ReadBlock(in + offset, block);
        BF_LONG data[2] = {block[0], block[1]};
        BF_decrypt(data, &m_schedule->key);
        DWORD result[2] = {data[0], data[1]};
        if (m_chaining)
        {
            result[0] ^= m_chain[0];
            result[1] ^= m_chain[1];
            // The chain takes the ciphertext kept in block, not the decrypted result. As block was
            // read before any output is written, in and out may be the same buffer.
            m_chain[0] = block[0];
            m_chain[1] = block[1];
        }
        WriteBlock(result, out + offset);
    }
    return length;
}
