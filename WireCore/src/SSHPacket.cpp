/*
 * Adds reference counting and a read cursor to the buffer, so one object serves to build a packet
 * and to parse one. Reads run from m_read up to m_end and go through Take or Get_string, which
 * check the bounds before the cursor moves. A read that doesn't fit ends in Fail, which either
 * returns false or throws. Unless the packet is bare, its content starts after a reserved header.
 */
#include "SSH2/SSHPacket.h"

#include "Win32/Interlocked.h"
#include "Win32/Text.h"

#include <cstring>

namespace SSH2
{
SSHPacket::SSHPacket(std::size_t sizeHint, bool bare)
    : SSHBuffer(sizeHint + (bare ? 0 : kHeaderLength) + 64), m_start(bare ? 0 : kHeaderLength), m_read(m_start)
{
    // The header's room is claimed now, so content appended later lands after it.
    if (!bare)
        std::memset(Extend(kHeaderLength), 0, kHeaderLength);
    // Nothing is readable yet: appending moves the buffer's size, not m_end.
    m_end = m_start;
}

ULONG SSHPacket::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_refs));
}

ULONG SSHPacket::Release()
{
    // The count is kept in a local because m_refs is gone after the delete.
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0)
        delete this;
    return static_cast<ULONG>(refs);
}

void SSHPacket::Put_string(const char* text)
{
    AppendString(std::string_view(text != nullptr ? text : ""));
}

void SSHPacket::Put_UTF8(std::u16string_view text, bool)
{
    AppendString(Utf16ToUtf8(text));
}

// While m_controlled is above zero the caller gets false and must check it; otherwise the
// exception ends the parse.
bool SSHPacket::Fail()
{
    if (m_controlled > 0)
        return false;
    throw SSHPacketError();
}

bool SSHPacket::Take(std::size_t count, const BYTE*& at)
{
    // Compares with what is left instead of adding to m_read, so a huge count can't wrap around.
    if (m_end - m_read < count)
        return Fail();
    at = GetDataPointer() + m_read;
    m_read += count;
    return true;
}

bool SSHPacket::Get_byte(BYTE& value)
{
    const BYTE* at = nullptr;
    if (!Take(1, at))
        return false;
    value = *at;
    return true;
}

bool SSHPacket::Get_boolean(bool& value)
{
    BYTE byte = 0;
    if (!Get_byte(byte))
        return false;
    value = byte != 0;
    return true;
}

bool SSHPacket::Get_uint32(DWORD& value)
{
    const BYTE* at = nullptr;
    if (!Take(4, at))
        return false;
    value = LoadUint32(at);
    return true;
}

bool SSHPacket::Get_uint64(ULONGLONG& value)
{
    const BYTE* at = nullptr;
    if (!Take(8, at))
        return false;
    value = (ULONGLONG(LoadUint32(at)) << 32) | LoadUint32(at + 4);
    return true;
}

// The view points into this packet's own memory, so it must not be used after the packet is freed
// or its block grows.
bool SSHPacket::Get_string(ByteView& value)
{
    DWORD length = 0;
    const BYTE* at = nullptr;
    if (m_end - m_read < 4)
        return Fail();
    length = LoadUint32(GetDataPointer() + m_read);
    // Checked before the cursor moves, so a failed read consumes nothing, not even the length.
    // With 10 bytes left and a length of 7, 6 < 7 fails.
    if (m_end - m_read - 4 < length)
        return Fail();
    m_read += 4;
    Take(length, at);
    value = ByteView(at, length);
    return true;
}

bool SSHPacket::Get_string(std::string& value)
{
    ByteView bytes;
    if (!Get_string(bytes))
        return false;
    value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

bool SSHPacket::Get_string(VString& value)
{
    ByteView bytes;
    if (!Get_string(bytes))
        return false;
    value = VString(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

bool SSHPacket::Get_UTF8(std::u16string& value, bool)
{
    std::size_t start = m_read;
    ByteView bytes;
    if (!Get_string(bytes))
        return false;
    // MultiByteToWideChar rejects a zero source length, so an empty string is handled here as a
    // success.
    if (bytes.empty())
    {
        value.clear();
        return true;
    }
    auto source = reinterpret_cast<LPCSTR>(bytes.data());
    int sourceLength = static_cast<int>(bytes.size());
    // The first call only measures, and fails on malformed UTF-8.
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, source, sourceLength, nullptr, 0);
    if (length <= 0)
    {
        // Get_string has already moved past the text; going back leaves the cursor as if nothing
        // had been read.
        m_read = start;
        return Fail();
    }
    value.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, source, sourceLength, value.data(), length);
    return true;
}

// Reads a string and copies it into a bare packet of its own, which can then be parsed
// independently of this one. Returns null if the read fails without throwing.
SSHPacket* SSHPacket::Get_temporary_packet()
{
    ByteView bytes;
    if (!Get_string(bytes))
        return nullptr;
    auto* packet = new SSHPacket(bytes.size(), true);
    packet->AppendBytes(bytes.data(), bytes.size());
    packet->Seal();
    return packet;
}

bool SSHPacket::Get_packet_type(BYTE& type)
{
    // Starts over from the content's first byte, so whatever was read before, the next read
    // follows the type.
    m_read = m_start;
    return Get_byte(type);
}

void SSHPacket::Rewind(int count)
{
    // A negative count, or one reaching before the content, goes to its start: 10 bytes in, 4
    // steps back to 6, while 12 or -1 gives 0.
    if (count < 0 || static_cast<std::size_t>(count) > m_read - m_start)
        m_read = m_start;
    else
        m_read -= static_cast<std::size_t>(count);
}

void SSHPacket::Reset()
{
    // Keeps the header's room and the allocated block for reuse.
    Resize(m_start);
    m_read = m_end = m_start;
}

void SSHPacket::SetOnSendCompleteHandler(IPacketSender* sender, void* context)
{
    m_sender = sender;
    m_senderContext = context;
}

IPacketSender* SSHPacket::GetSendCompleteHandler(void** context) const
{
    if (context != nullptr)
        *context = m_senderContext;
    return m_sender;
}
}
