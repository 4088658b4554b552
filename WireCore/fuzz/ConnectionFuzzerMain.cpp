// The libFuzzer entry of the connection layer (built with clang only).

#include "FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SSH2Fuzz::RunConnection(data, size);
    return 0;
}
