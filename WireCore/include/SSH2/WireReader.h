#pragma once
// Bounds-checked reads of the SSH wire encodings over bytes the reader does not own. Every read answers false
// and leaves the position unchanged when the bytes are not there or are malformed, so peer input can never make
// us read outside the buffer.

#include "SSH2/SSHBuffer.h"

#include <string>

namespace SSH2
{
class WireReader
{
public:
    WireReader() = default;
    explicit WireReader(ByteView bytes) : m_data(bytes.data()), m_size(bytes.size()) {}
    WireReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool GetByte(std::uint8_t& value);
    bool GetBoolean(bool& value);
    bool GetUint32(std::uint32_t& value);
    bool GetUint64(std::uint64_t& value);
    bool GetBytes(std::size_t count, ByteView& bytes);
    bool GetString(ByteView& bytes);
    bool GetString(std::string& text);
    // An mpint that must not be negative; answers its magnitude without leading zero bytes.
    bool GetPositiveMpint(ByteView& magnitude);

    std::size_t Position() const { return m_pos; }
    void SetPosition(std::size_t position) { m_pos = position <= m_size ? position : m_size; }
    std::size_t Remaining() const { return m_size - m_pos; }
    bool AtEnd() const { return m_pos == m_size; }
    const std::uint8_t* Current() const { return m_data + m_pos; }

private:
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
};
}
