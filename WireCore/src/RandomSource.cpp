#include "SSH2/RandomSource.h"

#include "Core/VUnknown.h"

#include <openssl/rand.h>

#include <climits>

namespace SSH2
{
namespace
{
class DrbgRandomSource final : public VUnknown<IRandomSource>
{
public:
    bool GetBytes(BYTE* buffer, DWORD count) override
    {
        return count == 0 || (buffer != nullptr && count <= INT_MAX && RAND_bytes(buffer, static_cast<int>(count)) == 1);
    }

    // OpenSSL's generator may take additional input; it never replaces its own entropy with it.
    bool Seed(const BYTE* data, DWORD length) override
    {
        if (data == nullptr || length > INT_MAX)
            return false;
        RAND_add(data, static_cast<int>(length), 0.0);
        return true;
    }

    // The DRBG reseeds itself.
    void Stir(DWORD) override {}

    void GenerateBlock(BYTE* buffer, DWORD count) override { GetBytes(buffer, count); }
};
}

IRandomSource* GetRandomSource()
{
    static DrbgRandomSource* source = new DrbgRandomSource();
    source->AddRef();
    return source;
}
}
