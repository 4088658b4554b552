#pragma once
// The fuzzing targets. The transport's input: the first byte picks the decoder, the rest is what a peer could send
// it. The connection layer's input: the decrypted messages of a client that has logged in.

#include <cstddef>
#include <cstdint>

namespace SSH2Fuzz
{
// Runs one input through the server transport (after a valid identification line), the key-blob and signature
// decoders, the key-file readers, or the file-transfer attribute decoder. Must never crash, leak or hang, whatever
// the bytes.
void RunOne(const std::uint8_t* data, std::size_t size);
// Runs one input through a connection service after authentication, with no cipher in the way: a sequence of
// messages, each a 16-bit big-endian length and that many bytes (type byte first). Channel opens, data, windows,
// EOF, close, channel and global requests reach session, packet and forwarding channels.
void RunConnection(const std::uint8_t* data, std::size_t size);
// Runs one input through the remote configuration store's decoders: as a request (what a client sends the server's
// subsystem) and as an answer (what a server sends the control panel). A request that decodes, encoded again,
// must decode to the same request.
void RunRegistryMessage(const std::uint8_t* data, std::size_t size);
}
