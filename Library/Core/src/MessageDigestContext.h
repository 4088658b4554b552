#pragma once
// The SHA-1 context behind a digest handle; OpenSSL does the hashing.

#include "Win32/Types.h"

#include <openssl/evp.h>

struct Sha1Context
{
    // Why a context stopped taking input.
    enum Corruption : DWORD
    {
        Usable = 0,
        LengthOverflow = 1,
        NoAlgorithm = 2,  // OpenSSL could not start SHA-1
        InputAfterResult = 3,
    };

    EVP_MD_CTX* evp = nullptr;
    DWORD lengthLow = 0;   // message length in bits
    DWORD lengthHigh = 0;
    DWORD computed = 0;
    DWORD corrupted = Usable;
};
