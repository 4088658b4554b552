#pragma once
// The CryptoAPI random generator: contexts of the verify-only kind over OpenSSL's generator.

#include "Win32/Types.h"

using HCRYPTPROV = ULONG_PTR;

#define PROV_RSA_FULL 1u
#define CRYPT_VERIFYCONTEXT 0xF0000000u

// Every provider type and container name is accepted; the context gives random numbers only.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// Fails with NTE_BAD_UID for a context that was not acquired.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);

#define NTE_BAD_UID static_cast<HRESULT>(0x80090001)
#define NTE_FAIL static_cast<HRESULT>(0x80090020)

// The C runtime's secure random number: 0, or EINVAL for a null pointer or when the generator fails.
using errno_t = int;
errno_t rand_s(unsigned int* value);
