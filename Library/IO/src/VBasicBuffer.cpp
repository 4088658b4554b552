#include "IO/VBasicBuffer.h"

#include <cstring>
#include <stdexcept>

VBasicBuffer::VBasicBuffer(DWORD capacity, bool wipe)
    : m_data(capacity != 0 ? new BYTE[capacity] : nullptr), m_capacity(capacity), m_length(0), m_wipe(wipe)
{
}

VBasicBuffer::~VBasicBuffer()
{
    FreeBlock();
}

void VBasicBuffer::FreeBlock()
{
    if (m_data != nullptr && m_wipe)
        explicit_bzero(m_data, m_capacity);
    delete[] m_data;
    m_data = nullptr;
}

const BYTE* VBasicBuffer::GetData() const
{
    return m_data;
}

BYTE* VBasicBuffer::GetData()
{
    return m_data;
}

DWORD VBasicBuffer::GetCapacity() const
{
    return m_capacity;
}

DWORD VBasicBuffer::GetLength() const
{
    return m_length;
}

DWORD VBasicBuffer::SetLength(DWORD length)
{
    if (length > m_capacity)
        throw std::overflow_error("SetDataLength");
    m_length = length;
    return length;
}

BYTE* VBasicBuffer::Append(const void* data, DWORD count, DWORD extra)
{
    const DWORD room = m_capacity - m_length;
    if (count > 0 ? count > room : extra > room)
    {
        const DWORD capacity = m_length + count + extra;
        BYTE* block = new BYTE[capacity];
        if (m_length != 0)
            std::memcpy(block, m_data, m_length);
        FreeBlock();
        m_data = block;
        m_capacity = capacity;
    }
    BYTE* start = m_data + m_length;
    if (data != nullptr && count != 0)
        std::memcpy(start, data, count);
    m_length += count;
    return start;
}

BYTE* VBasicBuffer::Append(const WCHAR* text, DWORD count, DWORD extra)
{
    return Append(static_cast<const void*>(text), count * static_cast<DWORD>(sizeof(WCHAR)), extra);
}

BYTE* VBasicBuffer::Append(const char* text, DWORD count, DWORD extra)
{
    return Append(static_cast<const void*>(text), count, extra);
}

BYTE* VBasicBuffer::Append(const char* text)
{
    return Append(static_cast<const void*>(text), static_cast<DWORD>(std::strlen(text)), 0);
}
