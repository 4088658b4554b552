#pragma once
// zlib compression of packet payloads (RFC 4253 section 6.2): one deflate or inflate stream per direction for the
// life of the keys, each packet ending on a partial flush.

#include "SSH2/SSHBuffer.h"

#include <memory>
#include <string_view>

namespace SSH2
{
class PacketCompression
{
public:
    virtual ~PacketCompression() = default;

    // Null for "none" or an unknown name.
    static std::unique_ptr<PacketCompression> Create(std::string_view name, bool compress, int level);

    // "zlib@openssh.com" starts only after user authentication succeeded.
    virtual bool IsDelayed() const = 0;
    // Appends the transformed payload to out. Inflating more than limit bytes from one packet fails, so a small
    // packet cannot make us allocate without bound.
    virtual bool Process(ByteView in, SSHBuffer& out, std::size_t limit) = 0;
};
}
