/*
 * Holds a growable byte block and writes SSH wire values at its end, integers in big-endian order.
 * The append methods go through Extend, which has Reserve make room and then moves the size
 * forward. Growth replaces the block, so pointers taken earlier do not outlive it. A buffer marked
 * sensitive has its memory wiped before it is freed.
 */
#include "SSH2/SSHBuffer.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace SSH2
{
SSHBuffer::SSHBuffer(std::size_t capacity)
{
    Reserve(capacity);
}

SSHBuffer::SSHBuffer(const SSHBuffer& other) : m_sensitive(other.m_sensitive)
{
    AppendBytes(other.m_data, other.m_size);
}

SSHBuffer::SSHBuffer(SSHBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)), m_sensitive(other.m_sensitive)
{
}

SSHBuffer& SSHBuffer::operator=(const SSHBuffer& other)
{
    if (this != &other)
    {
        m_size = 0;
        // The flag is only ever added here: the block kept for reuse may still hold this buffer's
        // earlier sensitive bytes, which Release must wipe.
        m_sensitive = m_sensitive || other.m_sensitive;
        AppendBytes(other.m_data, other.m_size);
    }
    return *this;
}

SSHBuffer& SSHBuffer::operator=(SSHBuffer&& other) noexcept
{
    if (this != &other)
    {
        Release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_sensitive = other.m_sensitive;
    }
    return *this;
}

SSHBuffer::~SSHBuffer()
{
    Release();
}

void SSHBuffer::Release()
{
    // Wipes the whole capacity, since bytes beyond m_size can remain after the buffer was
    // shortened.
    if (m_data != nullptr && m_sensitive)
        OPENSSL_cleanse(m_data, m_capacity);
    std::free(m_data);
    m_data = nullptr;
    m_size = m_capacity = 0;
}

void SSHBuffer::Reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    // At least doubles, so repeated small appends seldom copy: from 100, a request for 120 gives
    // 200 and one for 500 gives 500.
    std::size_t grown = m_capacity * 2;
    if (grown < capacity)
        grown = capacity;
    // A fresh block instead of realloc, which could free the old one unwiped. If this fails, the
    // buffer is unchanged.
    auto* data = static_cast<std::uint8_t*>(std::malloc(grown));
    if (data == nullptr)
        throw std::bad_alloc();
    if (m_size != 0)
        std::memcpy(data, m_data, m_size);
    // Release zeroes m_size, so it is saved first.
    std::size_t size = m_size;
    Release();
    m_data = data;
    m_size = size;
    m_capacity = grown;
}

// The returned bytes are uninitialized, and the caller must fill them.
std::uint8_t* SSHBuffer::Extend(std::size_t count)
{
    Reserve(m_size + count);
    std::uint8_t* at = m_data + m_size;
    m_size += count;
    return at;
}

void SSHBuffer::Resize(std::size_t size)
{
    Reserve(size);
    m_size = size;
}

void SSHBuffer::Clear()
{
    if (m_sensitive && m_data != nullptr)
        OPENSSL_cleanse(m_data, m_size);
    m_size = 0;
}

void SSHBuffer::Assign(ByteView bytes)
{
    Clear();
    AppendBytes(bytes.data(), bytes.size());
}

void SSHBuffer::AppendBytes(const void* data, std::size_t length)
{
    // An empty append may pass a null pointer, which memcpy must not get.
    if (length != 0)
        std::memcpy(Extend(length), data, length);
}

void SSHBuffer::AppendByte(std::uint8_t value)
{
    *Extend(1) = value;
}

void SSHBuffer::StoreUint32(std::uint8_t* at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t SSHBuffer::LoadUint32(const std::uint8_t* at)
{
    return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) | at[3];
}

void SSHBuffer::AppendUint32(std::uint32_t value)
{
    StoreUint32(Extend(4), value);
}

void SSHBuffer::AppendUint64(std::uint64_t value)
{
    AppendUint32(static_cast<std::uint32_t>(value >> 32));
    AppendUint32(static_cast<std::uint32_t>(value));
}

void SSHBuffer::AppendBoolean(bool value)
{
    AppendByte(value ? 1 : 0);
}

void SSHBuffer::AppendString(const void* data, std::size_t length)
{
    AppendUint32(static_cast<std::uint32_t>(length));
    AppendBytes(data, length);
}

// Leading zeros are dropped, and a zero byte is put before a set top bit so the number doesn't
// read as negative. 00 00 80 becomes length 2, then 00 80; zero becomes length 0 with no bytes.
void SSHBuffer::AppendMpint(ByteView magnitude)
{
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0)
        ++skip;
    std::size_t length = magnitude.size() - skip;
    bool pad = length != 0 && (magnitude[skip] & 0x80) != 0;
    AppendUint32(static_cast<std::uint32_t>(length + (pad ? 1 : 0)));
    if (pad)
        AppendByte(0);
    AppendBytes(magnitude.data() + skip, length);
}
}
