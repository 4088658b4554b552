#pragma once
// A counted, growable block of bytes: what sockets and pipes read into and write from, and the chunks of a
// binary record.

#include "Win32/Types.h"
#include "Win32/Unknown.h"

struct IBuffer : IUnknown
{
    virtual const BYTE* GetData() const = 0;
    virtual BYTE* GetData() = 0;
    virtual DWORD GetCapacity() const = 0;
    virtual DWORD GetLength() const = 0;
    // Throws std::overflow_error("SetDataLength") above the capacity.
    virtual DWORD SetLength(DWORD length) = 0;
    // Appends count bytes (data may be null: the room is only reserved) and keeps extra bytes of room beyond
    // them when the block must grow; returns where the appended bytes start.
    virtual BYTE* Append(const void* data, DWORD count, DWORD extra) = 0;

protected:
    ~IBuffer() = default;
};
