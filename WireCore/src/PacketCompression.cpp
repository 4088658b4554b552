/*
 * Runs packet payloads through one zlib stream per object, either compressing or decompressing.
 * The stream's history carries over from packet to packet, so packets must be processed in order.
 */
#include "SSH2/PacketCompression.h"

#include <zlib.h>

#include <cstring>

namespace SSH2
{
namespace
{
class ZlibStream final : public PacketCompression
{
public:
    ZlibStream(bool compress, bool delayed) : m_compress(compress), m_delayed(delayed) {}

    ~ZlibStream() override
    {
        // The end calls are valid only after a successful init.
        if (m_ready)
            m_compress ? deflateEnd(&m_stream) : inflateEnd(&m_stream);
    }

    bool Init(int level)
    {
        std::memset(&m_stream, 0, sizeof m_stream);
        // Level 0 (no compression) falls back to the default too.
        if (level < 1 || level > 9)
            level = Z_DEFAULT_COMPRESSION;
        m_ready = (m_compress ? deflateInit(&m_stream, level) : inflateInit(&m_stream)) == Z_OK;
        return m_ready;
    }

    bool IsDelayed() const override { return m_delayed; }

    // Appends to out, which keeps the partial output on failure.
    bool Process(ByteView in, SSHBuffer& out, std::size_t limit) override
    {
        m_stream.next_in = const_cast<Bytef*>(in.data());
        m_stream.avail_in = static_cast<uInt>(in.size());
        std::size_t produced = 0;
        for (;;)
        {
            // A 100-byte input gets 4096 bytes of room, a 10000-byte one 11024.
            std::size_t chunk = in.size() + 1024;
            if (chunk < 4096)
                chunk = 4096;
            std::size_t start = out.GetDataLength();
            out.Extend(chunk);
            m_stream.next_out = out.GetWritablePointer() + start;
            m_stream.avail_out = static_cast<uInt>(chunk);
            // The partial flush lets the peer decode this whole packet now without ending the
            // stream.
            int rc = m_compress ? deflate(&m_stream, Z_PARTIAL_FLUSH) : inflate(&m_stream, Z_SYNC_FLUSH);
            std::size_t written = chunk - m_stream.avail_out;
            out.Resize(start + written);
            produced += written;
            // Tested after each round, so output passes the limit by at most one chunk.
            if (!m_compress && produced > limit)
                return false;
            // The last round filled its chunk exactly and nothing was left: not an error.
            if (rc == Z_BUF_ERROR && m_stream.avail_in == 0)
                return true;
            // Z_STREAM_END fails here as well, since the stream must outlast the packet.
            if (rc != Z_OK)
                return false;
            if (m_stream.avail_out != 0 && m_stream.avail_in == 0)
                return true;
        }
    }

private:
    z_stream m_stream;
    bool m_compress;
    bool m_delayed;
    bool m_ready = false;
};
}

std::unique_ptr<PacketCompression> PacketCompression::Create(std::string_view name, bool compress, int level)
{
    if (name != "zlib" && name != "zlib@openssh.com")
        return nullptr;
    auto stream = std::make_unique<ZlibStream>(compress, name == "zlib@openssh.com");
    return stream->Init(level) ? std::move(stream) : nullptr;
}
}
