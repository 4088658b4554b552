#pragma once
// Archives over memory files: objects serialise themselves into a growing block of bytes and load themselves
// back from one. Numbers are kept little-endian, texts as their length (32 bits) and UTF-16 units. Reading past
// the end raises CArchiveException.

#include "Mfc/CString.h"
#include "Win32/Types.h"

#include <stdexcept>
#include <vector>

class CArchiveException : public std::runtime_error
{
public:
    CArchiveException() : std::runtime_error("The archive ended early.") {}
};

class CMemFile
{
public:
    CMemFile() = default;
    // A file over a copy of the bytes, read from the start.
    CMemFile(const BYTE* data, UINT size) : m_data(data, data + size) {}

    void Write(const void* data, UINT count);
    // The bytes read, fewer than asked at the end.
    UINT Read(void* data, UINT count);
    ULONGLONG GetLength() const { return m_data.size(); }
    const std::vector<BYTE>& GetData() const { return m_data; }

private:
    std::vector<BYTE> m_data;
    size_t m_position = 0;
};

class CArchive
{
public:
    enum Mode
    {
        store = 0,
        load = 1,
    };

    CArchive(CMemFile* file, UINT mode) : m_file(file), m_mode(mode) {}
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    BOOL IsStoring() const { return m_mode == store; }
    BOOL IsLoading() const { return m_mode == load; }

    void Write(const void* data, UINT count) { m_file->Write(data, count); }
    // Reads exactly count bytes.
    void Read(void* data, UINT count);

    CArchive& operator<<(int value);
    CArchive& operator<<(DWORD value);
    CArchive& operator<<(const CStringW& text);
    CArchive& operator>>(int& value);
    CArchive& operator>>(DWORD& value);
    CArchive& operator>>(CStringW& text);

private:
    CMemFile* m_file;
    UINT m_mode;
};
