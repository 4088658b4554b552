// The libFuzzer entry of the remote configuration store's decoders (built with clang only).

#include "FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SSH2Fuzz::RunRegistryMessage(data, size);
    return 0;
}
