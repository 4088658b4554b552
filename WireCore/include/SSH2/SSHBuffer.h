#pragma once
// A growable byte buffer with the SSH wire encodings (RFC 4251 section 5) as appenders. Packets, key blobs,
// exchange-hash input and signature blobs are all built in one of these.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace SSH2
{
using ByteView = std::span<const std::uint8_t>;

class SSHBuffer
{
public:
    SSHBuffer() = default;
    explicit SSHBuffer(std::size_t capacity);
    SSHBuffer(const SSHBuffer& other);
    SSHBuffer(SSHBuffer&& other) noexcept;
    SSHBuffer& operator=(const SSHBuffer& other);
    SSHBuffer& operator=(SSHBuffer&& other) noexcept;
    virtual ~SSHBuffer();

    std::size_t GetDataLength() const { return m_size; }
    const std::uint8_t* GetDataPointer() const { return m_data; }
    std::uint8_t* GetWritablePointer() { return m_data; }
    ByteView View() const { return {m_data, m_size}; }
    bool IsEmpty() const { return m_size == 0; }

    // Buffers that hold key material or passwords are wiped whenever their storage is released.
    void SetSensitive(bool sensitive) { m_sensitive = sensitive; }

    void Reserve(std::size_t capacity);
    // Grows by count bytes (uninitialised) and answers where they start.
    std::uint8_t* Extend(std::size_t count);
    void Resize(std::size_t size);
    void Clear();
    void Assign(ByteView bytes);

    void AppendBytes(const void* data, std::size_t length);
    void AppendByte(std::uint8_t value);
    void AppendUint32(std::uint32_t value);
    void AppendUint64(std::uint64_t value);
    void AppendBoolean(bool value);
    void AppendString(const void* data, std::size_t length);
    void AppendString(ByteView bytes) { AppendString(bytes.data(), bytes.size()); }
    void AppendString(std::string_view text) { AppendString(text.data(), text.size()); }
    // An mpint from an unsigned big-endian magnitude (leading zeros dropped, a zero byte added when the top bit is
    // set, RFC 4251).
    void AppendMpint(ByteView magnitude);

    static void StoreUint32(std::uint8_t* at, std::uint32_t value);
    static std::uint32_t LoadUint32(const std::uint8_t* at);

private:
    void Release();

    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    bool m_sensitive = false;
};
}
