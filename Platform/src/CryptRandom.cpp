/*
 * Answers the Win32 random-number calls from OpenSSL's RAND_bytes: a context holds no generator
 * state, only a mark that release and generation check first, and rand_s needs no context.
 */
#include "Win32/CryptRandom.h"
#include "Win32/Errors.h"

#include <cerrno>
#include <climits>
#include <openssl/rand.h>

namespace
{
// A context is a small token object; its address is the provider handle.
constexpr DWORD kContextMagic = 0x52414E44; // "RAND"

struct Context
{
    DWORD magic = kContextMagic;
};

bool IsContext(HCRYPTPROV provider)
{
    return provider != 0 && reinterpret_cast<Context*>(provider)->magic == kContextMagic;
}
}

// The unnamed arguments have no effect; each success allocates a Context that lives until
// CryptReleaseContext deletes it.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR, LPCWSTR, DWORD, DWORD)
{
    if (provider == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *provider = reinterpret_cast<HCRYPTPROV>(new Context);
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD)
{
    if (!IsContext(provider))
    {
        SetLastError(static_cast<DWORD>(NTE_BAD_UID));
        return FALSE;
    }
    reinterpret_cast<Context*>(provider)->magic = 0;
    delete reinterpret_cast<Context*>(provider);
    return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer)
{
    if (!IsContext(provider))
    {
        SetLastError(static_cast<DWORD>(NTE_BAD_UID));
        return FALSE;
    }
    // Tested before the buffer, so a null buffer with length 0 succeeds.
    if (length == 0)
        return TRUE;
    // RAND_bytes takes an int count, so a length such as 0x80000000 is refused before the cast
    // could make it negative.
    if (buffer == nullptr || length > INT_MAX || RAND_bytes(buffer, static_cast<int>(length)) != 1)
    {
        SetLastError(static_cast<DWORD>(NTE_FAIL));
        return FALSE;
    }
    return TRUE;
}

errno_t rand_s(unsigned int* value)
{
    // Failure is told by the return value alone, without SetLastError.
    if (value == nullptr || RAND_bytes(reinterpret_cast<unsigned char*>(value), sizeof *value) != 1)
        return EINVAL;
    return 0;
}
