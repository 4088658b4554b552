#pragma once
// Algorithm lists for the parts of the system outside the transport: the hash algorithms of SFTP's check-file
// extension and file receipts (kind 2), and the user-authentication method names with their display names (kind 3).
// Also the hashers themselves.

#include "Core/IString.h"
#include "IO/IReportMessageParams.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

namespace SSH
{
enum AlgorithmSupportKind
{
    SftpHashAlgorithms = 2,
    UserAuthenticationMethods = 3,
};

struct IAlgorithmSupport : IUnknown
{
    // Every name, comma-separated, most preferred first.
    virtual void GetList(IString* out) = 0;
    // A comma list of names as display names (unknown names pass through); and back.
    virtual void NamesToDisplay(const char* names, IString* out) = 0;
    virtual void DisplayToNames(const WCHAR* display, IString* out) = 0;

protected:
    ~IAlgorithmSupport() = default;
};

// Null for an unknown kind; one reference for the caller.
IAlgorithmSupport* CreateAlgorithmSupport(int kind);
}

namespace SSH2
{
struct IHasher : IUnknown
{
    virtual DWORD GetDigestLength() = 0;
    virtual bool Update(const void* data, size_t length) = 0;
    // Writes the digest into digest (at least GetDigestLength bytes); answers the bytes written, 0 on failure.
    virtual DWORD Final(BYTE* digest) = 0;

protected:
    ~IHasher() = default;
};

// The hasher for a check-file algorithm name ("md5", "sha1", "sha224", "sha256", "sha384", "sha512"); null with
// WireCore's message in error for an unknown or empty name.
IHasher* CreateHasher(const char* algorithm, IReportMessageParams* error);
}
