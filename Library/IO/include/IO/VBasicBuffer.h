#pragma once

#include "Core/VUnknown.h"
#include "IO/IBuffer.h"

// The library's buffer: one heap block. With the wipe flag the block is zeroed before it is freed or replaced,
// for buffers that held secrets.
class VBasicBuffer : public VUnknown<IBuffer>
{
public:
    VBasicBuffer(DWORD capacity, bool wipe);

    const BYTE* GetData() const override;
    BYTE* GetData() override;
    DWORD GetCapacity() const override;
    DWORD GetLength() const override;
    DWORD SetLength(DWORD length) override;
    BYTE* Append(const void* data, DWORD count, DWORD extra) override;

    ~VBasicBuffer() override;

    // UTF-16 text: count characters, count x 2 bytes.
    virtual BYTE* Append(const WCHAR* text, DWORD count, DWORD extra);
    virtual BYTE* Append(const char* text, DWORD count, DWORD extra);
    // The bytes of a terminated narrow text, without the terminator and with no extra room.
    virtual BYTE* Append(const char* text);

private:
    void FreeBlock();

    BYTE* m_data;
    DWORD m_capacity;
    DWORD m_length;
    bool m_wipe;
};
