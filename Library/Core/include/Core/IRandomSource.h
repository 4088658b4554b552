#pragma once
// The random-byte interface shared by the library's CryptoAPI source and the SSH library's source.

#include "Win32/Types.h"
#include "Win32/Unknown.h"

struct IRandomSource : public IUnknown
{
    // Fills the buffer with cryptographic random bytes; false when the source cannot deliver.
    virtual bool GetBytes(BYTE* buffer, DWORD count) = 0;
    // Mixes caller data into the source; a source that takes no outside seed answers false.
    virtual bool Seed(const BYTE* data, DWORD length) = 0;
    // Asks the source to renew its state; a source that renews itself ignores it.
    virtual void Stir(DWORD flags) = 0;
    // Fills the buffer without checking the source first.
    virtual void GenerateBlock(BYTE* buffer, DWORD count) = 0;
};
