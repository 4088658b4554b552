#pragma once
// Process set-up of WireCore: initialisation (with FIPS mode when the platform has it), clean-up, version texts,
// and the public-key algorithm list that the server hands over.

#include "Core/IString.h"
#include "IO/IBuffer.h"
#include "IO/IReportMessageParams.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <cstddef>

struct IHostnameResolver;

namespace SSH2
{
// Where WireCore reports its own messages (each carries its topic); the server routes them. The first two
// operations are reserved and do nothing.
struct IGeneralSink : IUnknown
{
    virtual void Reserved1(DWORD, DWORD) = 0;
    virtual void Reserved2() = 0;
    virtual void ReportMessage(IReportMessageParams* message) = 0;

protected:
    ~IGeneralSink() = default;
};

// WireCore keeps a reference to each; null lets go of the one it had.
void SetGeneralSink(IGeneralSink* sink);
void SetResolver(IHostnameResolver* resolver);
// With a reference, or null.
IGeneralSink* GetGeneralSink();
IHostnameResolver* GetResolver();

// Idempotent and thread-safe; cheap after the first call. With fips true WireCore runs in FIPS mode when the
// platform's FIPS provider can be loaded, and otherwise on as before (IsFipsMode then says false).
// The message record is left as it is: initialisation cannot fail on this platform.
bool Init(bool fips, IReportMessageParams* message = nullptr);
bool IsFipsMode();
void CleanupForUnload();

const WCHAR* GetVersion();
// The module whose message table holds WireCore's texts (the image WireCore is linked into).
HMODULE GetCoreDll();
// The cryptographic library's version and licence line.
const WCHAR* GetCryptoCopyright();

// The list as a serialised string array: u32 total length, then per name a u32 byte length and UTF-16LE units,
// lengths big-endian. A malformed buffer leaves the list as it was.
bool SetPublicKeyAlgorithms(const BYTE* data, std::size_t length);
// The same from the caller's buffer, which WireCore does not keep.
bool SetPublicKeyAlgorithms(IBuffer* buffer);
// Writes the name into out when WireCore knows the algorithm and the current list allows its key family ("ssh-rsa"
// stands for every RSA signature); writes nothing otherwise.
void ValidatePublicKeyAlgorithms(const char* algorithm, IString* out);
}
