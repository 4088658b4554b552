/*
 * Reads and writes binary records held as a chain of reference-counted buffers, the chunks. The
 * read and write positions are independent, each a chunk index with an offset in that chunk, and a
 * read limit can end reading before the data does. Typed reads check GetRemaining and return false
 * when data is short; fields go through ReadLength, ReadRaw and ReadTerminator. Writes go through
 * WriteRaw, which overwrites existing bytes and adds chunks when it runs out. AppendBuffer,
 * PutBufferChunk, PutPacket and GetSubPacket share chunks instead of copying them.
 */
#include "IO/VPacket.h"

#include "Core/VString.h"
#include "Core/VTextConversion.h"
#include "Core/VUnicodeString.h"
#include "IO/VBasicBuffer.h"

#include <algorithm>
#include <cstring>

namespace
{
// Free room, in bytes, that a new chunk gets so that small writes after it need no chunk of their
// own.
constexpr DWORD kChunkSlack = 1024;

// The comparison depends on how the formats are numbered: a new format with a length prefix is
// recognised here only if its number is not above PacketLength8.
bool IsLengthFormat(DWORD format)
{
    return format <= PacketLength8;
}
}

VPacket::VPacket()
    : m_chunks(3), m_littleEndian(false), m_readChunk(0), m_readOffset(0), m_readLimit(kNoLimit), m_writeChunk(0),
      m_writeOffset(0)
{
}

VPacket::~VPacket()
{
    for (size_t i = 0; i < ChunkCount(); ++i)
        Chunk(i)->Release();
}

// The byte order applies to length prefixes as well as to integer fields. It is not part of a
// saved state, so RestoreState leaves it alone.
void VPacket::SetLittleEndian()
{
    m_littleEndian = true;
}

void VPacket::SetBigEndian()
{
    m_littleEndian = false;
}

// The caller owns the returned state and releases it after use. It records positions, not data:
// bytes written since stay written, and the chunk indexes go stale when chunks are inserted or
// removed in front of them.
IPacketState* VPacket::SaveState()
{
    auto* state = new VPacketState;
    state->readChunk = m_readChunk;
    state->readOffset = m_readOffset;
    state->readLimit = m_readLimit;
    state->writeChunk = m_writeChunk;
    state->writeOffset = m_writeOffset;
    return state;
}

void VPacket::RestoreState(IPacketState* state)
{
    // Only this class makes states.
    const auto* saved = static_cast<const VPacketState*>(state);
    m_readChunk = saved->readChunk;
    m_readOffset = saved->readOffset;
    m_readLimit = saved->readLimit;
    m_writeChunk = saved->writeChunk;
    m_writeOffset = saved->writeOffset;
}

// Undoes a failed read without touching the write position.
void VPacket::RestoreRead(const ReadPosition& saved)
{
    m_readChunk = saved.chunk;
    m_readOffset = saved.offset;
    m_readLimit = saved.limit;
}

DWORD VPacket::GetLength()
{
    DWORD length = 0;
    for (size_t i = 0; i < ChunkCount(); ++i)
        length += Chunk(i)->GetLength();
    return length;
}

DWORD VPacket::BytesToEnd() const
{
    DWORD bytes = 0;
    for (size_t i = m_readChunk; i < ChunkCount(); ++i)
    {
        const DWORD length = Chunk(i)->GetLength();
        // TruncateAtWrite may have left the chunk shorter than the read offset. Offset 10 in a
        // chunk of 4 is capped to 4 and counts 0 bytes; without the cap the unsigned subtraction
        // would wrap.
        const DWORD start = i == m_readChunk ? std::min(m_readOffset, length) : 0;
        bytes += length - start;
    }
    return bytes;
}

DWORD VPacket::GetRemaining()
{
    // This works without a limit only while kNoLimit is at least as large as the data.
    return std::min(BytesToEnd(), m_readLimit);
}

// Counts the data bytes in front of the write position from the start of the packet, the same way
// PutUInt32At counts its offset. With the position past the last chunk the result is the whole
// length.
DWORD VPacket::GetWriteOffset()
{
    DWORD offset = 0;
    for (size_t i = 0; i < m_writeChunk && i < ChunkCount(); ++i)
        offset += Chunk(i)->GetLength();
    if (m_writeChunk < ChunkCount())
        offset += m_writeOffset;
    return offset;
}

void VPacket::SetReadLimit(DWORD limit)
{
    m_readLimit = limit;
}

// Afterwards the read position is either on an unread byte or past the last chunk, so callers can
// subtract the offset from the chunk's length without wrapping.
void VPacket::SkipEmptyChunks()
{
    while (m_readChunk < ChunkCount() && m_readOffset >= Chunk(m_readChunk)->GetLength())
    {
        ++m_readChunk;
        m_readOffset = 0;
    }
}

// Unlike the Get methods, this one throws when there is nothing to read. A limit of 0 counts as
// the end even if the chunk holds more.
BYTE VPacket::ReadByte()
{
    if (m_readLimit == 0)
        throw DataUnderrun();
    SkipEmptyChunks();
    if (m_readChunk >= ChunkCount())
        throw DataUnderrun();
    IBuffer* chunk = Chunk(m_readChunk);
    const BYTE value = chunk->GetData()[m_readOffset++];
    if (m_readLimit != kNoLimit)
        --m_readLimit;
    if (m_readOffset >= chunk->GetLength())
    {
        ++m_readChunk;
        m_readOffset = 0;
    }
    return value;
}

// The caller must have checked that count is at most GetRemaining(): the loop neither looks for
// the last chunk nor ends once the limit is used up. A null out skips the bytes.
void VPacket::ReadRaw(BYTE* out, DWORD count)
{
    while (count > 0)
    {
        SkipEmptyChunks();
        IBuffer* chunk = Chunk(m_readChunk);
        const DWORD piece = std::min({chunk->GetLength() - m_readOffset, count, m_readLimit});
        if (out != nullptr)
        {
            std::memcpy(out, chunk->GetData() + m_readOffset, piece);
            out += piece;
        }
        count -= piece;
        m_readOffset += piece;
        if (m_readLimit != kNoLimit)
            m_readLimit -= piece;
        if (m_readOffset >= chunk->GetLength())
        {
            ++m_readChunk;
            m_readOffset = 0;
        }
    }
}

// Takes at most 8 bytes, and consumes nothing when fewer than asked for remain.
bool VPacket::ReadInteger(ULONG64* value, int bytes)
{
    if (GetRemaining() < static_cast<DWORD>(bytes))
        return false;
    BYTE raw[8];
    ReadRaw(raw, static_cast<DWORD>(bytes));
    ULONG64 result = 0;
    for (int i = 0; i < bytes; ++i)
    {
        // The most significant byte is taken first. Bytes 34 12 (hex) read as little-endian start
        // at index 1, giving 12 and then 1234; read as big-endian they give 3412.
        const int index = m_littleEndian ? bytes - 1 - i : i;
        result = (result << 8) | raw[index];
    }
    *value = result;
    return true;
}

bool VPacket::GetByte(signed char* value)
{
    ULONG64 raw;
    if (!ReadInteger(&raw, 1))
        return false;
    *value = static_cast<signed char>(raw);
    return true;
}

bool VPacket::GetByte(BYTE* value)
{
    ULONG64 raw;
    if (!ReadInteger(&raw, 1))
        return false;
    *value = static_cast<BYTE>(raw);
    return true;
}

bool VPacket::GetBool(bool* value)
{
    ULONG64 raw;
    if (!ReadInteger(&raw, 1))
        return false;
    *value = raw != 0;
    return true;
}

bool VPacket::GetInt16(SHORT* value)
{
    ULONG64 raw;
    if (!ReadInteger(&raw, 2))
        return false;
    *value = static_cast<SHORT>(raw);
    return true;
}

bool VPacket::GetUInt16(USHORT* value)
{
    ULONG64 raw;
    if (!ReadInteger(&raw, 2))
        return false;
    *value = static_cast<USHORT>(raw);
    return true;
}

bool VPacket::GetInt32(LONG* value)
{
    ULONG64 raw;
    if (!ReadInteger(&raw, 4))
        return false;
    *value = static_cast<LONG>(raw);
    return true;
}

bool VPacket::GetUInt32(ULONG* value)
{
    ULONG64 raw;
    if (!ReadInteger(&raw, 4))
        return false;
    *value = static_cast<ULONG>(raw);
    return true;
}

bool VPacket::GetInt64(LONG64* value)
{
    ULONG64 raw;
    if (!ReadInteger(&raw, 8))
        return false;
    *value = static_cast<LONG64>(raw);
    return true;
}

bool VPacket::GetUInt64(ULONG64* value)
{
    return ReadInteger(value, 8);
}

// The offset counts from the start of the packet, not from the read position, and the read limit
// does not apply. The value may span chunks because it is read by GetUInt32 from a borrowed read
// position, which is put back on success and on failure.
bool VPacket::PeekUInt32At(ULONG* value, DWORD offset)
{
    size_t chunk = 0;
    while (chunk < ChunkCount() && offset >= Chunk(chunk)->GetLength())
        offset -= Chunk(chunk++)->GetLength();
    if (chunk >= ChunkCount())
        return false;
    const ReadPosition saved = SaveRead();
    m_readChunk = chunk;
    m_readOffset = offset;
    m_readLimit = kNoLimit;
    const bool ok = GetUInt32(value);
    RestoreRead(saved);
    return ok;
}

// Finds the length of the field's content without its prefix or terminator. A prefix is consumed
// here, while a terminator is left for ReadTerminator. The length is not checked against the
// remaining data; that is the caller's part.
bool VPacket::ReadLength(DWORD format, DWORD count, DWORD* length)
{
    switch (format)
    {
    case PacketLength32:
    {
        ULONG value;
        if (!GetUInt32(&value))
            return false;
        *length = value;
        return true;
    }
    case PacketLength16:
    {
        USHORT value;
        if (!GetUInt16(&value))
            return false;
        *length = value;
        return true;
    }
    case PacketLength8:
    {
        BYTE value;
        if (!GetByte(&value))
            return false;
        *length = value;
        return true;
    }
    case PacketZeroTerminated:
    case PacketCrLfTerminated:
    {
        // The search runs to the end of the data whatever the read limit, without moving the read position.
        DWORD before = 0;
        // The flag carries over from one chunk to the next, so a CR LF pair split between two
        // chunks is still found. For "ab" CR LF, before is 3 when the LF is reached, and taking
        // off the CR gives 2. A CR without an LF behind it counts as content.
        bool afterCr = false;
        for (size_t i = m_readChunk; i < ChunkCount(); ++i)
        {
            IBuffer* chunk = Chunk(i);
            const BYTE* data = chunk->GetData();
            for (DWORD at = i == m_readChunk ? m_readOffset : 0; at < chunk->GetLength(); ++at)
            {
                const BYTE b = data[at];
                if (format == PacketZeroTerminated)
                {
                    if (b == 0)
                    {
                        *length = before;
                        return true;
                    }
                }
                else if (afterCr && b == 0x0A)
                {
                    *length = before - 1;
                    return true;
                }
                afterCr = b == 0x0D;
                ++before;
            }
        }
        return false;
    }
    case PacketRaw:
        *length = count;
        return true;
    default:
        return false;
    }
}

bool VPacket::ReadTerminator(DWORD format)
{
    const DWORD size = format == PacketZeroTerminated ? 1 : format == PacketCrLfTerminated ? 2 : 0;
    if (size == 0)
        return true;
    // The search in ReadLength ignores the read limit, so the terminator may lie beyond it. With
    // "abc", a zero byte and a limit of 3, the content fits but the terminator does not, and the
    // read fails.
    if (GetRemaining() < size)
        return false;
    ReadRaw(nullptr, size);
    return true;
}

// On failure the read position goes back to the start of the field, prefix included, so the caller
// can try again when more data is there. The string may have been filled by then if only the
// terminator was out of reach.
bool VPacket::ReadField(std::string* out, DWORD format, DWORD count)
{
    const ReadPosition saved = SaveRead();
    DWORD length;
    if (!ReadLength(format, count, &length) || GetRemaining() < length)
    {
        RestoreRead(saved);
        return false;
    }
    // The length has already been checked against the data at hand, so a huge prefix fails before
    // memory is asked for.
    out->resize(length);
    ReadRaw(reinterpret_cast<BYTE*>(out->data()), length);
    if (!ReadTerminator(format))
    {
        RestoreRead(saved);
        return false;
    }
    return true;
}

// Copies the field into one new buffer and hands that to the target. The reference made here is
// dropped in both cases, so after a failure the buffer is gone and the target unchanged.
bool VPacket::GetBuffer(IPacket* target, DWORD format, DWORD count)
{
    auto* buffer = new VBasicBuffer(0, false);
    const bool ok = GetBytesToBuffer(buffer, format, count);
    if (ok)
        target->AppendBuffer(buffer);
    buffer->Release();
    return ok;
}

// Copies the field piece by piece, since it may span several chunks. A failure rolls back the read
// position only; pieces already appended stay in the target.
bool VPacket::GetBytesToBuffer(IBuffer* target, DWORD format, DWORD count)
{
    const ReadPosition saved = SaveRead();
    DWORD length;
    if (!ReadLength(format, count, &length) || GetRemaining() < length)
    {
        RestoreRead(saved);
        return false;
    }
    while (length > 0)
    {
        SkipEmptyChunks();
        IBuffer* chunk = Chunk(m_readChunk);
        const DWORD piece = std::min({chunk->GetLength() - m_readOffset, length, m_readLimit});
        // The room for the rest of the field is asked for with the first piece, so the target grows once.
        if (target->Append(chunk->GetData() + m_readOffset, piece, length - piece) == nullptr)
        {
            RestoreRead(saved);
            return false;
        }
        // The bytes were copied straight from the chunk; this only moves the read position and
        // counts down the limit.
        ReadRaw(nullptr, piece);
        length -= piece;
    }
    if (!ReadTerminator(format))
    {
        RestoreRead(saved);
        return false;
    }
    return true;
}

// The size is the room on entry and the bytes read on success. With room for 16, a prefix of 5
// copies 5 bytes and sets the size to 5; a prefix of 20 fails and leaves it at 16. For PacketRaw
// exactly the given size is read.
bool VPacket::GetBytes(DataDescriptor* descriptor, DWORD format)
{
    const ReadPosition saved = SaveRead();
    DWORD length;
    if (!ReadLength(format, descriptor->size, &length) || length > descriptor->size || GetRemaining() < length)
    {
        RestoreRead(saved);
        return false;
    }
    ReadRaw(descriptor->data, length);
    if (!ReadTerminator(format))
    {
        RestoreRead(saved);
        return false;
    }
    descriptor->size = length;
    return true;
}

bool VPacket::GetStdString(std::string* value, DWORD format, DWORD count)
{
    return ReadField(value, format, count);
}

// The bytes are taken over without conversion, unlike GetString, which decodes them as UTF-8.
bool VPacket::GetStringA(VString* value, DWORD format, DWORD count)
{
    std::string bytes;
    if (!ReadField(&bytes, format, count))
        return false;
    *value = VString(bytes.data(), bytes.size());
    return true;
}

// For PacketRaw the count is in UTF-8 bytes, not in characters of the result.
bool VPacket::GetString(VUnicodeString* value, DWORD format, DWORD count)
{
    std::string bytes;
    if (!ReadField(&bytes, format, count))
        return false;
    *value = VConvertFromUTF8(bytes.data(), bytes.size());
    return true;
}

bool VPacket::GetStringToA(VString* value, DWORD format, DWORD count)
{
    VUnicodeString text;
    if (!GetString(&text, format, count))
        return false;
    *value = VString(text);
    return true;
}

// Hands out the next run of unread bytes with a reference the caller releases. Without a limit, a
// run may be empty although the result is true; with a limit, an empty run is never returned.
bool VPacket::GetNextChunkLimited(IBuffer** chunk, DWORD* offset, DWORD* count)
{
    if (m_readLimit == kNoLimit)
    {
        if (m_readChunk >= ChunkCount())
            return false;
        IBuffer* current = Chunk(m_readChunk);
        *count = current->GetLength() > m_readOffset ? current->GetLength() - m_readOffset : 0;
        // The count has to be worked out before this call, which moves the read position on to the
        // next chunk.
        return GetNextChunk(chunk, offset);
    }
    SkipEmptyChunks();
    if (m_readChunk >= ChunkCount())
        return false;
    IBuffer* current = Chunk(m_readChunk);
    const DWORD run = std::min(current->GetLength() - m_readOffset, m_readLimit);
    if (run == 0)
        return false;
    current->AddRef();
    *chunk = current;
    *offset = m_readOffset;
    *count = run;
    // Counting the run off the limit is what ends the sequence: with a limit of 10 and chunks of 6
    // and 8 bytes the runs are 6 and 4, and the next call returns false.
    ReadRaw(nullptr, run);
    return true;
}

// Gives the caller a reference to the whole chunk and the offset where its unread part starts. The
// read limit is neither applied nor counted down.
bool VPacket::GetNextChunk(IBuffer** chunk, DWORD* offset)
{
    if (m_readChunk >= ChunkCount())
        return false;
    IBuffer* current = Chunk(m_readChunk);
    current->AddRef();
    *chunk = current;
    *offset = m_readOffset;
    ++m_readChunk;
    m_readOffset = 0;
    return true;
}

// Makes a new packet that reads the field in place: it shares the chunks the field touches, starts
// at the field's offset in the first and is limited to the field's length. A 10-byte field at
// offset 4 of an 8-byte chunk gives two chunks, offset 4 and limit 10, so 4 bytes come from the
// first and 6 from the second. An empty field gives a packet without chunks.
bool VPacket::GetSubPacket(IPacket** packet, DWORD format, DWORD count)
{
    *packet = nullptr;
    const ReadPosition saved = SaveRead();
    DWORD length;
    if (!ReadLength(format, count, &length) || GetRemaining() < length)
    {
        RestoreRead(saved);
        return false;
    }
    auto* sub = new VPacket;
    *packet = sub;
    if (length > 0)
    {
        // An exhausted chunk must be left behind first, since the offset has to belong to the
        // first chunk that the loop below appends.
        SkipEmptyChunks();
        sub->m_readOffset = m_readOffset;
        sub->m_readLimit = length;
    }
    while (length > 0)
    {
        SkipEmptyChunks();
        IBuffer* chunk = Chunk(m_readChunk);
        const DWORD piece = std::min({chunk->GetLength() - m_readOffset, length, m_readLimit});
        sub->AppendBuffer(chunk);
        ReadRaw(nullptr, piece);
        length -= piece;
    }
    ReadTerminator(format);
    return true;
}

// The count is used only for PacketRaw; on success it is set to 0, on failure it and the read
// position stay as they were.
bool VPacket::SkipField(DWORD* count, DWORD format)
{
    const ReadPosition saved = SaveRead();
    DWORD length;
    if (!ReadLength(format, *count, &length) || GetRemaining() < length)
    {
        RestoreRead(saved);
        return false;
    }
    ReadRaw(nullptr, length);
    *count = 0;
    return true;
}

bool VPacket::SkipBytes(DWORD count)
{
    return SkipField(&count, PacketRaw);
}

// Moves the read position back by count bytes, or not at all if fewer lie before it.
bool VPacket::UnreadBytes(DWORD count)
{
    DWORD before = 0;
    for (size_t i = 0; i < m_readChunk && i < ChunkCount(); ++i)
        before += Chunk(i)->GetLength();
    if (m_readChunk < ChunkCount())
        before += m_readOffset;
    if (before < count)
        return false;
    // Bytes given back can be read again, so they return to the limit as well.
    if (m_readLimit != kNoLimit)
        m_readLimit += count;
    DWORD left = count;
    while (left > 0)
    {
        if (m_readChunk < ChunkCount() && m_readOffset > 0)
        {
            const DWORD step = std::min(left, m_readOffset);
            m_readOffset -= step;
            left -= step;
        }
        else
        {
            // At the start of a chunk the position moves to the end of the one before. With chunks
            // of 4 and 6 bytes, going back 3 from offset 1 of the second takes 1 byte there and 2
            // from the first, ending at its offset 2.
            --m_readChunk;
            m_readOffset = Chunk(m_readChunk)->GetLength();
        }
    }
    return true;
}

// The read limit stays as it is and counts from the start of the data afterwards.
void VPacket::Rewind()
{
    m_readChunk = 0;
    m_readOffset = 0;
}

// Looks for the pattern without moving the read position; the offset found counts from there. A
// partial match at the very end also returns true: searching "ab" CR for CR LF gives offset 2 and
// matched 1. The caller therefore compares matched with the pattern's length to tell a full match
// from one that needs more data.
bool VPacket::FindSequence(const std::string& pattern, DWORD* matched, DWORD* offset)
{
    *offset = 0xFFFFFFFF;
    *matched = 0;
    if (pattern.empty())
        return false;
    const ReadPosition saved = SaveRead();
    const DWORD start = GetRemaining();
    while (GetRemaining() > 0)
    {
        // The offset is taken before ReadByte, which lowers the remaining count.
        const DWORD at = start - GetRemaining();
        const BYTE b = ReadByte();
        if (b == static_cast<BYTE>(pattern[*matched]))
        {
            if (*matched == 0)
                *offset = at;
            if (++*matched == pattern.size())
                break;
        }
        else if (*matched > 0)
        {
            // Start again one byte after the start of the failed partial match.
            UnreadBytes(*matched);
            *matched = 0;
            *offset = 0xFFFFFFFF;
        }
    }
    RestoreRead(saved);
    return *matched > 0;
}

// The list takes over the new buffer's first reference, which the destructor releases. The write
// position is not moved.
void VPacket::AppendChunk(DWORD capacity)
{
    m_chunks.Add(new VBasicBuffer(capacity, false));
}

// Overwrites from the write position on, using a chunk's free room before going to the next one.
void VPacket::WriteRaw(const BYTE* data, DWORD count, bool slackForRest)
{
    while (count > 0)
    {
        // Large data gets one chunk for all the rest: 5000 bytes into an empty packet ask for
        // 6024. Callers without slackForRest write a few bytes, which fit the standard size.
        if (m_writeChunk >= ChunkCount())
            AppendChunk(slackForRest ? count + kChunkSlack : kChunkSlack);
        IBuffer* chunk = Chunk(m_writeChunk);
        const DWORD piece = std::min(count, chunk->GetCapacity() - m_writeOffset);
        std::memcpy(chunk->GetData() + m_writeOffset, data, piece);
        data += piece;
        count -= piece;
        m_writeOffset += piece;
        // The length only grows here, so overwriting bytes in the middle does not cut off those
        // behind them.
        if (chunk->GetLength() < m_writeOffset)
            chunk->SetLength(m_writeOffset);
        // A full chunk is left at once, so the next write starts in the following chunk or adds
        // one.
        if (m_writeOffset >= chunk->GetCapacity())
        {
            ++m_writeChunk;
            m_writeOffset = 0;
        }
    }
}

void VPacket::WriteInteger(ULONG64 value, int bytes)
{
    BYTE raw[8];
    for (int i = 0; i < bytes; ++i)
    {
        // For 1234 (hex) in two bytes, big-endian shifts by 8 and then 0 and writes 12 34;
        // little-endian shifts by 0 and then 8 and writes 34 12.
        const int shift = 8 * (m_littleEndian ? i : bytes - 1 - i);
        raw[i] = static_cast<BYTE>(value >> shift);
    }
    WriteRaw(raw, static_cast<DWORD>(bytes), false);
}

void VPacket::PutByte(signed char value)
{
    WriteInteger(static_cast<BYTE>(value), 1);
}

void VPacket::PutByte(BYTE value)
{
    WriteInteger(value, 1);
}

void VPacket::PutByte(bool value)
{
    WriteInteger(value ? 1 : 0, 1);
}

void VPacket::PutInt16(SHORT value)
{
    WriteInteger(static_cast<USHORT>(value), 2);
}

void VPacket::PutUInt16(USHORT value)
{
    WriteInteger(value, 2);
}

void VPacket::PutInt32(LONG value)
{
    WriteInteger(static_cast<ULONG>(value), 4);
}

void VPacket::PutUInt32(ULONG value)
{
    WriteInteger(value, 4);
}

void VPacket::PutULong(ULONG value)
{
    WriteInteger(value, 4);
}

void VPacket::PutInt64(LONG64 value)
{
    WriteInteger(static_cast<ULONG64>(value), 8);
}

void VPacket::PutUInt64(ULONG64 value)
{
    WriteInteger(value, 8);
}

void VPacket::PutInt32At(LONG value, DWORD offset)
{
    PutUInt32At(static_cast<ULONG>(value), offset);
}

// Writes at an offset counted from the start of the packet and then puts the write position back,
// so a value reserved earlier can be filled in once it is known.
void VPacket::PutUInt32At(ULONG value, DWORD offset)
{
    const size_t savedChunk = m_writeChunk;
    const DWORD savedOffset = m_writeOffset;
    size_t chunk = 0;
    DWORD at = offset;
    while (chunk < ChunkCount() && at >= Chunk(chunk)->GetLength())
        at -= Chunk(chunk++)->GetLength();
    if (chunk >= ChunkCount())
    {
        // Past the data: a new chunk, written at the distance beyond the end.
        AppendChunk(std::max(kChunkSlack, at + 4));
        chunk = ChunkCount() - 1;
    }
    m_writeChunk = chunk;
    m_writeOffset = at;
    PutUInt32(value);
    m_writeChunk = savedChunk;
    m_writeOffset = savedOffset;
}

// The length must fit the prefix, since the cast keeps only the low bits: 300 as PacketLength8
// would be written as 44. Formats without a prefix write nothing.
void VPacket::WriteLength(DWORD format, DWORD length)
{
    if (format == PacketLength32)
        PutUInt32(length);
    else if (format == PacketLength16)
        PutUInt16(static_cast<USHORT>(length));
    else if (format == PacketLength8)
        PutByte(static_cast<BYTE>(length));
}

void VPacket::WriteTerminator(DWORD format)
{
    static const BYTE zero[1] = {0};
    static const BYTE crlf[2] = {0x0D, 0x0A};
    if (format == PacketZeroTerminated)
        WriteRaw(zero, 1, false);
    else if (format == PacketCrLfTerminated)
        WriteRaw(crlf, 2, false);
}

// Just one of prefix and terminator is written, depending on the format; PacketRaw has neither.
void VPacket::PutBytes(const BYTE* data, DWORD count, DWORD format)
{
    WriteLength(format, count);
    WriteRaw(data, count, true);
    WriteTerminator(format);
}

void VPacket::PutBytes(const DataDescriptor& descriptor, DWORD format)
{
    PutBytes(descriptor.data, descriptor.size, format);
}

void VPacket::PutBytes(const char* text, DWORD count, DWORD format)
{
    PutBytes(reinterpret_cast<const BYTE*>(text), count, format);
}

// The bytes go out without conversion, up to the first zero byte.
void VPacket::PutStringA(const char* text, DWORD format)
{
    PutBytes(text, static_cast<DWORD>(std::strlen(text)), format);
}

// The count is in UTF-16 units, but the prefix counts UTF-8 bytes: a single "é" is written with
// length 2.
void VPacket::PutString(const WCHAR* text, DWORD count, DWORD format)
{
    const VString utf8 = VConvertToUTF8(text, count);
    PutBytes(static_cast<const char*>(utf8), static_cast<DWORD>(utf8.GetLength()), format);
}

void VPacket::PutStringZ(const WCHAR* text, DWORD format)
{
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    PutString(text, static_cast<DWORD>(length), format);
}

void VPacket::PutVString(const VUnicodeString& text, DWORD format)
{
    PutString(text, static_cast<DWORD>(text.GetLength()), format);
}

// The text is widened first and so ends up as UTF-8, unlike PutStringA, which keeps its bytes.
void VPacket::PutAnsiString(const char* text, DWORD format)
{
    PutVString(VUnicodeString(text), format);
}

void VPacket::PutAnsiString(const VString& text, DWORD format)
{
    PutVString(VUnicodeString(text), format);
}

// Copies the bytes, so the two packets stay independent. The source is read from its start, and
// its positions and limit are put back afterwards.
void VPacket::PutPacketCopy(IPacket* source, DWORD format)
{
    IPacketState* state = source->SaveState();
    source->Rewind();
    if (IsLengthFormat(format))
        WriteLength(format, source->GetRemaining());
    // The runs respect the source's read limit, so the bytes copied are exactly the count written.
    IBuffer* chunk;
    DWORD offset;
    DWORD count;
    while (source->GetNextChunkLimited(&chunk, &offset, &count))
    {
        WriteRaw(chunk->GetData() + offset, count, true);
        chunk->Release();
    }
    WriteTerminator(format);
    source->RestoreState(state);
    state->Release();
}

// Leaves a chunk that has been written to, so that a buffer inserted next lands behind those
// bytes. At offset 0 there is nothing to leave.
void VPacket::CloseWriteChunk()
{
    if (m_writeOffset > 0)
    {
        IBuffer* chunk = Chunk(m_writeChunk);
        if (chunk->GetLength() < m_writeOffset)
            chunk->SetLength(m_writeOffset);
        ++m_writeChunk;
        m_writeOffset = 0;
    }
}

// Puts the buffer itself into the chain under a reference of its own; later changes to the buffer
// show in the packet.
void VPacket::PutBufferChunk(IBuffer* buffer, DWORD format)
{
    if (IsLengthFormat(format))
        WriteLength(format, buffer->GetLength());
    // The prefix had to be written first: it belongs in the chunk that is closed here, in front of
    // the inserted buffer.
    CloseWriteChunk();
    buffer->AddRef();
    m_chunks.InsertAt(m_writeChunk, 1, buffer);
    // Writing goes on behind the buffer's data, in its free room if it has any.
    m_writeOffset = buffer->GetLength();
    if (m_writeOffset >= buffer->GetCapacity())
    {
        ++m_writeChunk;
        m_writeOffset = 0;
    }
    WriteTerminator(format);
}

// Shares the nested packet's chunks instead of copying them. The prefix is the full length
// whatever the nested read limit, which matches GetNextChunk, as that ignores the limit too.
void VPacket::PutPacket(IPacket* nested, DWORD format)
{
    if (IsLengthFormat(format))
        WriteLength(format, nested->GetLength());
    CloseWriteChunk();
    IPacketState* state = nested->SaveState();
    nested->Rewind();
    IBuffer* chunk;
    DWORD offset;
    while (nested->GetNextChunk(&chunk, &offset))
    {
        PutBufferChunk(chunk, PacketRaw);
        chunk->Release();
    }
    // The inserted chunks still belong to the nested record too: later writes start a chunk of their own
    // instead of filling the free room of a shared one behind the nested record's back.
    CloseWriteChunk();
    WriteTerminator(format);
    nested->RestoreState(state);
    state->Release();
}

// Looks from the back for the last chunk with data and goes to its end, or to the start of the
// next chunk if it is full. Empty chunks behind it are reused by later writes. Without data the
// position is the very start.
void VPacket::SeekWriteToEnd()
{
    m_writeChunk = 0;
    m_writeOffset = 0;
    for (size_t i = ChunkCount(); i > 0; --i)
    {
        IBuffer* chunk = Chunk(i - 1);
        if (chunk->GetLength() == 0)
            continue;
        if (chunk->GetLength() >= chunk->GetCapacity())
        {
            m_writeChunk = i;
            m_writeOffset = 0;
        }
        else
        {
            m_writeChunk = i - 1;
            m_writeOffset = chunk->GetLength();
        }
        return;
    }
}

bool VPacket::MoveWritePosition(LONG count)
{
    if (count == 0)
        return true;
    if (count < 0)
    {
        // The move is worked out on copies, so a move to before the start fails without changing
        // the position.
        size_t chunk = m_writeChunk;
        DWORD offset = m_writeOffset;
        // Widening before the negation matters for the smallest LONG, whose positive value does
        // not fit a LONG.
        DWORD left = static_cast<DWORD>(-static_cast<LONG64>(count));
        while (left > 0)
        {
            if (offset > 0)
            {
                const DWORD step = std::min(left, offset);
                offset -= step;
                left -= step;
            }
            else if (chunk == 0)
                return false;
            else
            {
                --chunk;
                offset = Chunk(chunk)->GetLength();
            }
        }
        m_writeChunk = chunk;
        m_writeOffset = offset;
        return true;
    }
    const DWORD forward = static_cast<DWORD>(count);
    if (m_writeChunk >= ChunkCount())
        AppendChunk(forward + kChunkSlack);
    IBuffer* chunk = Chunk(m_writeChunk);
    m_writeOffset += std::min(forward, chunk->GetCapacity() - m_writeOffset);
    // Bytes passed over beyond the old length become part of the data.
    if (chunk->GetLength() < m_writeOffset)
        chunk->SetLength(m_writeOffset);
    if (m_writeOffset >= chunk->GetCapacity())
    {
        ++m_writeChunk;
        m_writeOffset = 0;
    }
    return true;
}

void VPacket::SetWriteToRead()
{
    m_writeChunk = m_readChunk;
    m_writeOffset = m_readOffset;
}

// Cuts the data at the write position. The chunks behind it stay in the chain with length 0 and
// can be filled again; the read position is not adjusted.
void VPacket::TruncateAtWrite()
{
    if (m_writeChunk >= ChunkCount())
        return;
    Chunk(m_writeChunk)->SetLength(m_writeOffset);
    for (size_t i = m_writeChunk + 1; i < ChunkCount(); ++i)
        Chunk(i)->SetLength(0);
}

// Adds the buffer at the end without moving the write position. On an empty packet the next write
// would therefore start on the buffer's own first byte; SeekWriteToEnd moves behind it.
void VPacket::AppendBuffer(IBuffer* buffer)
{
    buffer->AddRef();
    m_chunks.Add(buffer);
}

// Takes out at most one chunk per call, and only once it is fully read. The chain's reference
// passes to the caller, who must release it; null means that nothing can be removed yet.
IBuffer* VPacket::DiscardConsumedChunks()
{
    if (ChunkCount() == 0)
        return nullptr;
    IBuffer* first = Chunk(0);
    if (m_readChunk == 0 && m_readOffset < first->GetLength())
        return nullptr;
    m_chunks.RemoveAt(0);
    // Positions name chunks by index, so they move down by one when the first chunk goes.
    if (m_readChunk > 0)
        --m_readChunk;
    else
        m_readOffset = 0;
    if (m_writeChunk > 0)
        --m_writeChunk;
    else
        m_writeOffset = 0;
    return first;
}

bool VPacket::Equals(IPacket* other)
{
    // Both sides are walked chunk by chunk from their read positions, limits not applied.
    IPacketState* mine = SaveState();
    IPacketState* theirs = other->SaveState();
    SetReadLimit(kNoLimit);
    other->SetReadLimit(kNoLimit);
    // Different lengths settle the answer at once, so the loop only has to compare content.
    bool equal = GetRemaining() == other->GetRemaining();
    IBuffer* a = nullptr;
    IBuffer* b = nullptr;
    DWORD aOffset = 0, bOffset = 0, aLeft = 0, bLeft = 0;
    while (equal)
    {
        // A new run is fetched only when the last is used up, so the two sides may be split
        // differently: 4 and 4 bytes against 8 are compared in two pieces of 4. Empty runs are
        // released and passed over.
        while (aLeft == 0 && GetNextChunkLimited(&a, &aOffset, &aLeft) && aLeft == 0)
            a->Release();
        while (bLeft == 0 && other->GetNextChunkLimited(&b, &bOffset, &bLeft) && bLeft == 0)
            b->Release();
        if (aLeft == 0 || bLeft == 0)
            break;
        const DWORD piece = std::min(aLeft, bLeft);
        equal = std::memcmp(a->GetData() + aOffset, b->GetData() + bOffset, piece) == 0;
        aOffset += piece;
        bOffset += piece;
        aLeft -= piece;
        bLeft -= piece;
        if (aLeft == 0)
            a->Release();
        if (bLeft == 0)
            b->Release();
    }
    // After a mismatch a run may still be held. A count of 0 means that its chunk was already
    // released in the loop.
    if (aLeft != 0)
        a->Release();
    if (bLeft != 0)
        b->Release();
    RestoreState(mine);
    other->RestoreState(theirs);
    mine->Release();
    theirs->Release();
    return equal;
}

// VariantClear frees what the variant held before. The type is set before the read, so the caller
// must go by the result and not by the type.
bool VPacket::GetVariantInt32(VARIANT* value)
{
    if (FAILED(VariantClear(value)))
        return false;
    value->vt = VT_I4;
    return GetInt32(&value->lVal);
}

bool VPacket::GetVariantUInt32(VARIANT* value)
{
    if (FAILED(VariantClear(value)))
        return false;
    value->vt = VT_UI4;
    return GetUInt32(&value->ulVal);
}

// The variant must have been cleared, as its old content is overwritten. It owns the new string,
// which a later VariantClear frees. Passing the length keeps zero characters inside the text.
bool VPacket::StoreBstr(VARIANT* value, const VUnicodeString& text)
{
    BSTR string = SysAllocStringLen(text, static_cast<UINT>(text.GetLength()));
    if (string == nullptr)
        return false;
    value->vt = VT_BSTR;
    value->bstrVal = string;
    return true;
}

// The variant is already empty when the read fails. The field has a 32-bit length prefix, and its
// bytes are widened by VUnicodeString.
bool VPacket::GetVariantStringA(VARIANT* value)
{
    if (FAILED(VariantClear(value)))
        return false;
    VString text;
    if (!GetStringA(&text, PacketLength32, 0))
        return false;
    return StoreBstr(value, VUnicodeString(text));
}

// Same layout as GetVariantStringA, but the bytes are decoded as UTF-8.
bool VPacket::GetVariantString(VARIANT* value)
{
    if (FAILED(VariantClear(value)))
        return false;
    VUnicodeString text;
    if (!GetString(&text, PacketLength32, 0))
        return false;
    return StoreBstr(value, text);
}
