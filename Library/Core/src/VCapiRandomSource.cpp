/*
 * Supplies random bytes from a CryptoAPI provider and shares one such source across the process. A
 * failed acquisition is remembered in m_error, and GetBytes then reports false.
 */
#include "Core/VCapiRandomSource.h"

#include "Win32/Errors.h"

VCapiRandomSource::VCapiRandomSource() : m_error(ERROR_SUCCESS), m_provider(0)
{
    // CRYPT_VERIFYCONTEXT asks for no stored key container, which random generation does not need.
    if (!CryptAcquireContextW(&m_provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
    {
        m_error = GetLastError();
        m_provider = 0;
    }
}

VCapiRandomSource::~VCapiRandomSource()
{
    if (m_provider != 0)
        CryptReleaseContext(m_provider, 0);
}

bool VCapiRandomSource::GetBytes(BYTE* buffer, DWORD count)
{
    if (m_error != ERROR_SUCCESS)
        return false;
    return CryptGenRandom(m_provider, count, buffer) != FALSE;
}

bool VCapiRandomSource::Seed(const BYTE*, DWORD)
{
    return false;
}

void VCapiRandomSource::Stir(DWORD)
{
}

void VCapiRandomSource::GenerateBlock(BYTE* buffer, DWORD count)
{
    CryptGenRandom(m_provider, count, buffer);
}

IRandomSource* VGetProcessRandomSource()
{
    // A function-local static is initialised once even when threads arrive together.
    static IRandomSource* const source = new VCapiRandomSource;
    // Every caller receives a reference of its own and must release it.
    source->AddRef();
    return source;
}
