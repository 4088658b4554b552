#pragma once
// One SSH message, reference-counted. A transport packet keeps room for its 4-byte length and padding byte in
// front of the payload, so read positions count from the start of the packet as it travels, and the transport
// sends it without moving the payload. A packet made from a string (Get_temporary_packet) or for a packet channel
// starts directly with its data.
//
// Reads past the end fail: inside a PacketExceptionController scope they answer false, outside one they throw
// SSHPacketError, so a malformed message can never be read as if it were whole.

#include "Core/VString.h"
#include "SSH2/SSHBuffer.h"
#include "Win32/Types.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace SSH2
{
class SSHPacketError : public std::runtime_error
{
public:
    SSHPacketError() : std::runtime_error("malformed SSH packet") {}
};

class IPacketSender;

class SSHPacket : public SSHBuffer
{
public:
    static constexpr std::size_t kHeaderLength = 5;

    // A new outgoing message; the hint is the expected payload size.
    explicit SSHPacket(std::size_t sizeHint = 128, bool bare = false);

    ULONG AddRef();
    ULONG Release();

    // Writers.
    void Put_packet_type(BYTE type) { AppendByte(type); }
    void Put_byte(BYTE value) { AppendByte(value); }
    void Put_boolean(bool value) { AppendBoolean(value); }
    void Put_uint32(DWORD value) { AppendUint32(value); }
    void Put_uint64(ULONGLONG value) { AppendUint64(value); }
    void Put_string(const char* text);
    void Put_string(std::string_view text) { AppendString(text); }
    void Put_string(const void* data, std::size_t length) { AppendString(data, length); }
    void Put_string(ByteView bytes) { AppendString(bytes); }
    void Put_string(const VString& text) { AppendString(static_cast<const char*>(text), text.GetLength()); }
    // UTF-16 text as a UTF-8 string.
    void Put_UTF8(std::u16string_view text, bool noRemoteCapabilities = false);
    // A nested blob (a key blob, a signature) as a string.
    void Put_packet(const SSHBuffer& blob) { AppendString(blob.View()); }
    void Put_mpint(ByteView magnitude) { AppendMpint(magnitude); }

    // Readers.
    bool Get_byte(BYTE& value);
    bool Get_boolean(bool& value);
    bool Get_uint32(DWORD& value);
    bool Get_uint64(ULONGLONG& value);
    bool Get_string(std::string& value);
    bool Get_string(ByteView& value);
    // The raw bytes of the string, embedded zeros included.
    bool Get_string(VString& value);
    // Strict UTF-8: invalid sequences are a failed read.
    bool Get_UTF8(std::u16string& value, bool flag = false);
    // The next string as a packet of its own (key blobs, terminal modes); owned by the caller (one reference).
    SSHPacket* Get_temporary_packet();
    // The message type byte at the start of the payload.
    virtual bool Get_packet_type(BYTE& type);

    // Marks everything read.
    void ConsumeAll() { m_read = m_end; }
    // -1: back to the start of the data; otherwise back by that many bytes.
    void Rewind(int count);
    // Empty again, ready to be written.
    void Reset();

    // The message type byte of a transport packet; the first data byte otherwise.
    const BYTE* GetPayloadPointer() const { return GetDataPointer() + m_start; }
    std::size_t GetPayloadLength() const { return m_end - m_start; }
    std::size_t GetReadPosition() const { return m_read; }
    void SetReadPosition(std::size_t position) { m_read = position > m_end ? m_end : position; }
    std::size_t GetRemaining() const { return m_end - m_read; }

    void SetOnSendCompleteHandler(IPacketSender* sender, void* context);
    IPacketSender* GetSendCompleteHandler(void** context) const;

    // Used by the transport: the readable end, the start offset, and the exception-controller depth.
    void SetEnd(std::size_t end) { m_end = end; }
    void Seal() { m_end = GetDataLength(); }
    std::size_t GetStart() const { return m_start; }
    void EnterController() { ++m_controlled; }
    void LeaveController() { --m_controlled; }

protected:
    ~SSHPacket() override = default;

private:
    bool Fail();
    bool Take(std::size_t count, const BYTE*& at);

    LONG m_refs = 1;
    std::size_t m_start;
    std::size_t m_read;
    std::size_t m_end = 0;
    int m_controlled = 0;
    IPacketSender* m_sender = nullptr;
    void* m_senderContext = nullptr;
};

// Told exactly once that a packet has left the send path: written out, or dropped because the connection ended
// first. A sender that must outlive its packet may hold a reference until then.
class IPacketSender
{
public:
    virtual void OnSendComplete(SSHPacket* packet, void* context) = 0;

protected:
    virtual ~IPacketSender() = default;
};

// Short reads answer false instead of throwing while one of these is alive on the packet; it keeps the packet
// alive for as long.
class PacketExceptionController
{
public:
    explicit PacketExceptionController(SSHPacket* packet) : m_packet(packet)
    {
        m_packet->AddRef();
        m_packet->EnterController();
    }
    ~PacketExceptionController()
    {
        m_packet->LeaveController();
        m_packet->Release();
    }
    PacketExceptionController(const PacketExceptionController&) = delete;
    PacketExceptionController& operator=(const PacketExceptionController&) = delete;

private:
    SSHPacket* m_packet;
};
}
