#pragma once
// The Blowfish block cipher on 8-byte blocks, with the block byte order and the chaining of the protected
// strings' stored form. The key is supplied by the user of the cipher.

#include "Win32/Types.h"

#include <memory>

class VCipherBlowfish
{
public:
    VCipherBlowfish();
    virtual ~VCipherBlowfish();
    VCipherBlowfish(const VCipherBlowfish&) = delete;
    VCipherBlowfish& operator=(const VCipherBlowfish&) = delete;

    virtual DWORD GetBlockSize() const;
    virtual DWORD GetKeySize() const;
    // Loads the chaining value from the 8 bytes (two words in the block byte order) and runs the key schedule
    // over GetKeySize() bytes of key.
    virtual void Init(const BYTE iv[8], const BYTE* key);
    // Whole blocks of min(inLength, outLength) bytes; returns the bytes processed (0 for less than a block).
    virtual DWORD Encrypt(BYTE* out, DWORD outLength, const BYTE* in, DWORD inLength);
    virtual DWORD Decrypt(BYTE* out, DWORD outLength, const BYTE* in, DWORD inLength);

    // Settings taken before Init.
    void SetLongKey();
    void SetLittleEndian();
    void SetNoChaining();

private:
    void ReadBlock(const BYTE* in, DWORD words[2]) const;
    void WriteBlock(const DWORD words[2], BYTE* out) const;

    struct Schedule;
    std::unique_ptr<Schedule> m_schedule;
    DWORD m_keyLength;
    DWORD m_chain[2];
    bool m_littleEndian;
    bool m_chaining;
};
