#pragma once
// One fuzzing input: the first byte picks the decoder, the rest is what a peer could send it.

#include <cstddef>
#include <cstdint>

namespace SSH2Fuzz
{
// Runs one input through the server transport (after a valid identification line), the key-blob and signature
// decoders, the key-file readers, or the file-transfer attribute decoder. Must never crash, leak or hang, whatever
// the bytes.
void RunOne(const std::uint8_t* data, std::size_t size);
}
