// The libFuzzer entry (built with clang only).

#include "FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SSH2Fuzz::RunOne(data, size);
    return 0;
}
