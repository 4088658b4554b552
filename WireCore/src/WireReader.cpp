#include "SSH2/WireReader.h"

namespace SSH2
{
bool WireReader::GetByte(std::uint8_t& value)
{
    if (Remaining() < 1)
        return false;
    value = m_data[m_pos++];
    return true;
}

bool WireReader::GetBoolean(bool& value)
{
    std::uint8_t byte = 0;
    if (!GetByte(byte))
        return false;
    value = byte != 0;
    return true;
}

bool WireReader::GetUint32(std::uint32_t& value)
{
    if (Remaining() < 4)
        return false;
    value = SSHBuffer::LoadUint32(m_data + m_pos);
    m_pos += 4;
    return true;
}

bool WireReader::GetUint64(std::uint64_t& value)
{
    if (Remaining() < 8)
        return false;
    value = (std::uint64_t(SSHBuffer::LoadUint32(m_data + m_pos)) << 32) | SSHBuffer::LoadUint32(m_data + m_pos + 4);
    m_pos += 8;
    return true;
}

bool WireReader::GetBytes(std::size_t count, ByteView& bytes)
{
    if (Remaining() < count)
        return false;
    bytes = ByteView(m_data + m_pos, count);
    m_pos += count;
    return true;
}

bool WireReader::GetString(ByteView& bytes)
{
    std::size_t start = m_pos;
    std::uint32_t length = 0;
    if (!GetUint32(length) || !GetBytes(length, bytes))
    {
        m_pos = start;
        return false;
    }
    return true;
}

bool WireReader::GetString(std::string& text)
{
    ByteView bytes;
    if (!GetString(bytes))
        return false;
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

bool WireReader::GetPositiveMpint(ByteView& magnitude)
{
    std::size_t start = m_pos;
    ByteView bytes;
    if (!GetString(bytes))
        return false;
    if (!bytes.empty() && (bytes[0] & 0x80) != 0)
    {
        m_pos = start;
        return false;
    }
    std::size_t skip = 0;
    while (skip < bytes.size() && bytes[skip] == 0)
        ++skip;
    magnitude = bytes.subspan(skip);
    return true;
}
}
