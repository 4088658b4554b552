#pragma once
// The binary record: typed fields over a sequence of shared IBuffer chunks. Its operations and their order are
// shared with the SSH library and every deliverable.

#include "IO/IBuffer.h"
#include "Win32/OleAuto.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <string>

class VString;
class VUnicodeString;

// Thrown inside the record when a read needs a byte that is not there; the typed reads answer false instead.
class DataUnderrun
{
};

// A saved copy of a record's positions and read limit.
struct IPacketState : IUnknown
{
protected:
    ~IPacketState() = default;
};

// Length formats of byte strings, text and nested records.
enum PacketLengthFormat : DWORD
{
    PacketLength32 = 0,     // 4-byte count, then the bytes
    PacketLength16 = 1,     // 2-byte count
    PacketLength8 = 2,      // 1-byte count
    PacketZeroTerminated = 3,
    PacketCrLfTerminated = 4,
    PacketRaw = 5,          // the bytes alone; reads take the caller's count
};

struct IPacket : IUnknown
{
    // A block of bytes handed to or filled by a record.
    struct DataDescriptor
    {
        DWORD size;
        BYTE* data;
    };

    virtual void SetLittleEndian() = 0;
    virtual void SetBigEndian() = 0;
    virtual IPacketState* SaveState() = 0;
    virtual void RestoreState(IPacketState* state) = 0;
    virtual DWORD GetLength() = 0;
    virtual DWORD GetRemaining() = 0;
    virtual DWORD GetWriteOffset() = 0;
    virtual void SetReadLimit(DWORD limit) = 0;
    virtual bool GetByte(signed char* value) = 0;
    virtual bool GetByte(BYTE* value) = 0;
    virtual bool GetBool(bool* value) = 0;
    virtual bool GetInt16(SHORT* value) = 0;
    virtual bool GetUInt16(USHORT* value) = 0;
    // Clears the VARIANT (false when that fails), then reads the value into it as VT_I4.
    virtual bool GetVariantInt32(VARIANT* value) = 0;
    virtual bool GetInt32(LONG* value) = 0;
    // As GetVariantInt32, with VT_UI4.
    virtual bool GetVariantUInt32(VARIANT* value) = 0;
    virtual bool PeekUInt32At(ULONG* value, DWORD offset) = 0;
    virtual bool GetUInt32(ULONG* value) = 0;
    virtual bool GetInt64(LONG64* value) = 0;
    virtual bool GetUInt64(ULONG64* value) = 0;
    virtual bool GetBuffer(IPacket* target, DWORD format, DWORD count) = 0;
    virtual bool GetBytesToBuffer(IBuffer* target, DWORD format, DWORD count) = 0;
    virtual bool GetBytes(DataDescriptor* descriptor, DWORD format) = 0;
    // A format-0 narrow field, converted from the ANSI code page, as VT_BSTR.
    virtual bool GetVariantStringA(VARIANT* value) = 0;
    virtual bool GetStdString(std::string* value, DWORD format, DWORD count) = 0;
    virtual bool GetStringA(VString* value, DWORD format, DWORD count) = 0;
    // A format-0 UTF-8 field as VT_BSTR.
    virtual bool GetVariantString(VARIANT* value) = 0;
    virtual bool GetString(VUnicodeString* value, DWORD format, DWORD count) = 0;
    virtual bool GetStringToA(VString* value, DWORD format, DWORD count) = 0;
    virtual bool GetNextChunkLimited(IBuffer** chunk, DWORD* offset, DWORD* count) = 0;
    virtual bool GetNextChunk(IBuffer** chunk, DWORD* offset) = 0;
    virtual bool GetSubPacket(IPacket** packet, DWORD format, DWORD count) = 0;
    virtual bool SkipField(DWORD* count, DWORD format) = 0;
    virtual bool SkipBytes(DWORD count) = 0;
    virtual bool UnreadBytes(DWORD count) = 0;
    virtual void Rewind() = 0;
    virtual bool FindSequence(const std::string& pattern, DWORD* matched, DWORD* offset) = 0;
    virtual void PutByte(signed char value) = 0;
    virtual void PutByte(BYTE value) = 0;
    virtual void PutByte(bool value) = 0;
    virtual void PutInt16(SHORT value) = 0;
    virtual void PutUInt16(USHORT value) = 0;
    virtual void PutInt32(LONG value) = 0;
    virtual void PutInt32At(LONG value, DWORD offset) = 0;
    virtual void PutUInt32(ULONG value) = 0;
    virtual void PutUInt32At(ULONG value, DWORD offset) = 0;
    virtual void PutULong(ULONG value) = 0;
    virtual void PutInt64(LONG64 value) = 0;
    virtual void PutUInt64(ULONG64 value) = 0;
    virtual void PutPacketCopy(IPacket* source, DWORD format) = 0;
    virtual void PutBytes(const DataDescriptor& descriptor, DWORD format) = 0;
    virtual void PutBytes(const BYTE* data, DWORD count, DWORD format) = 0;
    virtual void PutBytes(const char* text, DWORD count, DWORD format) = 0;
    virtual void PutStringA(const char* text, DWORD format) = 0;
    virtual void PutString(const WCHAR* text, DWORD count, DWORD format) = 0;
    virtual void PutStringZ(const WCHAR* text, DWORD format) = 0;
    virtual void PutVString(const VUnicodeString& text, DWORD format) = 0;
    virtual void PutAnsiString(const char* text, DWORD format) = 0;
    virtual void PutAnsiString(const VString& text, DWORD format) = 0;
    virtual void PutBufferChunk(IBuffer* buffer, DWORD format) = 0;
    virtual void PutPacket(IPacket* nested, DWORD format) = 0;
    virtual void SeekWriteToEnd() = 0;
    virtual bool MoveWritePosition(LONG count) = 0;
    virtual void SetWriteToRead() = 0;
    virtual void TruncateAtWrite() = 0;
    virtual void AppendBuffer(IBuffer* buffer) = 0;
    virtual IBuffer* DiscardConsumedChunks() = 0;
    virtual bool Equals(IPacket* other) = 0;

protected:
    ~IPacket() = default;
};
