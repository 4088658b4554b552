#pragma once
// The random source on the system's CryptoAPI generator.

#include "Core/IRandomSource.h"
#include "Core/VUnknown.h"

#include "Win32/CryptRandom.h"

class VCapiRandomSource : public VUnknown<IRandomSource>
{
public:
    VCapiRandomSource();
    ~VCapiRandomSource() override;

    bool GetBytes(BYTE* buffer, DWORD count) override;
    bool Seed(const BYTE* data, DWORD length) override;
    void Stir(DWORD flags) override;
    void GenerateBlock(BYTE* buffer, DWORD count) override;

    // The error of the context acquisition, 0 when the context is usable.
    DWORD GetError() const { return m_error; }

private:
    DWORD m_error;
    HCRYPTPROV m_provider;
};

// The process-wide source of the protected strings: made on first use, safe when threads arrive together,
// kept for the life of the process. The caller receives a reference of its own.
IRandomSource* VGetProcessRandomSource();
