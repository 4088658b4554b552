#pragma once

#include "Core/VArray.h"
#include "Core/VUnknown.h"
#include "IO/IPacket.h"

class VPacketState : public VUnknown<IPacketState>
{
public:
    size_t readChunk = 0;
    DWORD readOffset = 0;
    DWORD readLimit = 0xFFFFFFFF;
    size_t writeChunk = 0;
    DWORD writeOffset = 0;
};

// The binary record. Received buffers enter it as chunks without being copied, nested records share their
// chunks, and writes fill the current chunk before adding one with 1024 bytes of slack beyond the need.
class VPacket : public VUnknown<IPacket>
{
public:
    static constexpr DWORD kNoLimit = 0xFFFFFFFF;

    VPacket();

    void SetLittleEndian() override;
    void SetBigEndian() override;
    IPacketState* SaveState() override;
    void RestoreState(IPacketState* state) override;
    DWORD GetLength() override;
    DWORD GetRemaining() override;
    DWORD GetWriteOffset() override;
    void SetReadLimit(DWORD limit) override;
    bool GetByte(signed char* value) override;
    bool GetByte(BYTE* value) override;
    bool GetBool(bool* value) override;
    bool GetInt16(SHORT* value) override;
    bool GetUInt16(USHORT* value) override;
    bool GetVariantInt32(VARIANT* value) override;
    bool GetInt32(LONG* value) override;
    bool GetVariantUInt32(VARIANT* value) override;
    bool PeekUInt32At(ULONG* value, DWORD offset) override;
    bool GetUInt32(ULONG* value) override;
    bool GetInt64(LONG64* value) override;
    bool GetUInt64(ULONG64* value) override;
    bool GetBuffer(IPacket* target, DWORD format, DWORD count) override;
    bool GetBytesToBuffer(IBuffer* target, DWORD format, DWORD count) override;
    bool GetBytes(DataDescriptor* descriptor, DWORD format) override;
    bool GetVariantStringA(VARIANT* value) override;
    bool GetStdString(std::string* value, DWORD format, DWORD count) override;
    bool GetStringA(VString* value, DWORD format, DWORD count) override;
    bool GetVariantString(VARIANT* value) override;
    bool GetString(VUnicodeString* value, DWORD format, DWORD count) override;
    bool GetStringToA(VString* value, DWORD format, DWORD count) override;
    bool GetNextChunkLimited(IBuffer** chunk, DWORD* offset, DWORD* count) override;
    bool GetNextChunk(IBuffer** chunk, DWORD* offset) override;
    bool GetSubPacket(IPacket** packet, DWORD format, DWORD count) override;
    bool SkipField(DWORD* count, DWORD format) override;
    bool SkipBytes(DWORD count) override;
    bool UnreadBytes(DWORD count) override;
    void Rewind() override;
    bool FindSequence(const std::string& pattern, DWORD* matched, DWORD* offset) override;
    void PutByte(signed char value) override;
    void PutByte(BYTE value) override;
    void PutByte(bool value) override;
    void PutInt16(SHORT value) override;
    void PutUInt16(USHORT value) override;
    void PutInt32(LONG value) override;
    void PutInt32At(LONG value, DWORD offset) override;
    void PutUInt32(ULONG value) override;
    void PutUInt32At(ULONG value, DWORD offset) override;
    void PutULong(ULONG value) override;
    void PutInt64(LONG64 value) override;
    void PutUInt64(ULONG64 value) override;
    void PutPacketCopy(IPacket* source, DWORD format) override;
    void PutBytes(const DataDescriptor& descriptor, DWORD format) override;
    void PutBytes(const BYTE* data, DWORD count, DWORD format) override;
    void PutBytes(const char* text, DWORD count, DWORD format) override;
    void PutStringA(const char* text, DWORD format) override;
    void PutString(const WCHAR* text, DWORD count, DWORD format) override;
    void PutStringZ(const WCHAR* text, DWORD format) override;
    void PutVString(const VUnicodeString& text, DWORD format) override;
    void PutAnsiString(const char* text, DWORD format) override;
    void PutAnsiString(const VString& text, DWORD format) override;
    void PutBufferChunk(IBuffer* buffer, DWORD format) override;
    void PutPacket(IPacket* nested, DWORD format) override;
    void SeekWriteToEnd() override;
    bool MoveWritePosition(LONG count) override;
    void SetWriteToRead() override;
    void TruncateAtWrite() override;
    void AppendBuffer(IBuffer* buffer) override;
    IBuffer* DiscardConsumedChunks() override;
    bool Equals(IPacket* other) override;

    ~VPacket() override;

private:
    struct ReadPosition
    {
        size_t chunk;
        DWORD offset;
        DWORD limit;
    };

    ReadPosition SaveRead() const { return ReadPosition {m_readChunk, m_readOffset, m_readLimit}; }
    void RestoreRead(const ReadPosition& saved);
    IBuffer* Chunk(size_t index) const { return m_chunks[index]; }
    size_t ChunkCount() const { return m_chunks.GetCount(); }
    // Moves the read position past used-up and empty chunks.
    void SkipEmptyChunks();
    // The step beneath every read: one byte, or DataUnderrun.
    BYTE ReadByte();
    // n bytes in the record's order into an integer; false (position restored) on underrun.
    bool ReadInteger(ULONG64* value, int bytes);
    // Copies n bytes out (or skips them when out is null); the caller has checked they are there.
    void ReadRaw(BYTE* out, DWORD count);
    // The length of one field in the given format; false when it cannot be read.
    bool ReadLength(DWORD format, DWORD count, DWORD* length);
    bool ReadTerminator(DWORD format);
    // Stores text read by one of the string reads as VT_BSTR; false when it cannot be allocated.
    static bool StoreBstr(VARIANT* value, const VUnicodeString& text);
    // Reads one field's bytes into a contiguous string.
    bool ReadField(std::string* out, DWORD format, DWORD count);
    // Bytes from the read position to the end of the data, the read limit not applied.
    DWORD BytesToEnd() const;

    void AppendChunk(DWORD capacity);
    // Writes bytes at the write position; a chunk added on the way gets the rest of the bytes plus slack.
    void WriteRaw(const BYTE* data, DWORD count, bool slackForRest);
    void WriteInteger(ULONG64 value, int bytes);
    void WriteLength(DWORD format, DWORD length);
    void WriteTerminator(DWORD format);
    // Ends the current write chunk so that the next insertion comes after its written bytes.
    void CloseWriteChunk();

    VArray<IBuffer*> m_chunks;
    bool m_littleEndian;
    size_t m_readChunk;
    DWORD m_readOffset;
    DWORD m_readLimit;
    size_t m_writeChunk;
    DWORD m_writeOffset;
};
