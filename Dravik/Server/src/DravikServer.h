#pragma once
// The SSH half of the server object: WireCore's initialisation, the built-in authentication methods and the
// forwarding handlers, the host keys and their fingerprints, a first host key made when none exists, the
// group-exchange primes, and the identification the transports send.

#include "VServer.h"

#include "SSH2/PrivateKey.h"

class DravikServer : public VServer, public SSH2::PrivateKey::GenerationProgressSink
{
public:
    DravikServer();
    ~DravikServer() override;

    DWORD Init(int argc, WCHAR** argv) override;
    void LoadHostKeys() override;
    DWORD GenerateMissingHostKeys() override;
    VUnicodeString GetCryptoCopyright() override;
    void GetListenAddresses(CorvaneConfig* config, VArray<ListenAddressAndKey>& list) override;

    // Examines the program folder's "primes.txt" and loads it when it changed (at start: always).
    void LoadPrimes(bool atStart);

    bool OnGenerationProgress(int stage, int count) override;

private:
    DWORD GenerateHostKey(CorvaneConfig* config);
    // The start goes on only with a host key that a client's key exchange can use; without one it fails with a
    // sentence that names the configured files and what to do.
    DWORD RequireUsableHostKey();

    LONGLONG m_primesFileTime;
    bool m_wireCoreInitialised;
};
