#include "Core/VTextFile.h"

#include "Core/Exceptions.h"
#include "Core/VTextConversion.h"

#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace
{
struct Mark
{
    int encoding;
    BYTE bytes[3];
    DWORD length;
};

// In the order of comparison.
const Mark kMarks[] = {
    {VTextFile::Utf8, {0xEF, 0xBB, 0xBF}, 3},
    {VTextFile::Utf16LittleEndian, {0xFF, 0xFE, 0}, 2},
    {VTextFile::Utf16BigEndian, {0xFE, 0xFF, 0}, 2},
};

bool Writable(DWORD access)
{
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

// The bytes at the end of the buffer that begin a UTF-8 sequence without finishing it: a character that the next
// read completes, 0 when the buffer ends on a character's end (or on bytes that no read can complete).
DWORD IncompleteUtf8Tail(const BYTE* bytes, DWORD count)
{
    for (DWORD back = 1; back <= 3 && back <= count; ++back)
    {
        const BYTE byte = bytes[count - back];
        if ((byte & 0xC0) == 0x80)
            continue;
        const DWORD length = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
        return length > back ? back : 0;
    }
    return 0;
}
}

bool VTextFile::Open(const WCHAR* path, DWORD access, DWORD disposition)
{
    if (!VFile::Open(path, access, disposition))
        return false;
    const DWORD openError = GetLastError();
    ResetBuffer(0);
    switch (disposition)
    {
    case CREATE_NEW:
    case CREATE_ALWAYS:
    case TRUNCATE_EXISTING:
        return WriteMark();
    case OPEN_ALWAYS:
        if (openError != ERROR_ALREADY_EXISTS)
            return WriteMark();
        break;
    default:
        break;
    }
    m_encoding = Unknown;
    Fill();
    // A file left empty (created but never written) has no mark: a writer gives it the chosen one.
    if (m_encoding == Unknown && Writable(access) && GetSize() == 0)
        return WriteMark();
    SetLastError(openError);
    return true;
}

bool VTextFile::Truncate()
{
    if (!VFile::Truncate())
        return false;
    ResetBuffer(0);
    return WriteMark();
}

bool VTextFile::Seek(LONGLONG distance, DWORD moveMethod)
{
    if (!VFile::Seek(distance, moveMethod))
        return false;
    // The mark is not text: a position inside it reads and writes after it.
    ULONGLONG position = GetPosition();
    for (const Mark& mark : kMarks)
        if (mark.encoding == m_encoding && position < mark.length)
            position = mark.length;
    ResetBuffer(position);
    return true;
}

void VTextFile::ResetBuffer(ULONGLONG offset)
{
    m_bufferOffset = offset;
    m_bufferCount = 0;
    m_readPosition = 0;
    m_crSeen = false;
    m_appendedThisPass = false;
    m_atEnd = false;
    m_pending.Empty();
    m_pendingPosition = 0;
}

bool VTextFile::WriteMark()
{
    m_encoding = m_chosenEncoding == Unknown ? Utf16LittleEndian : m_chosenEncoding;
    for (const Mark& mark : kMarks)
        if (mark.encoding == m_encoding)
            return WriteBytes(mark.bytes, mark.length);
    return true;
}

bool VTextFile::WriteBytes(const void* bytes, DWORD length)
{
    DWORD written = 0;
    const bool ok = VFile::WriteAt(bytes, length, m_bufferOffset + m_readPosition, &written);
    // What was buffered beyond this point is stale now; the next read starts after the written bytes.
    m_bufferOffset += m_readPosition + written;
    m_bufferCount = 0;
    m_readPosition = 0;
    m_crSeen = false;
    m_atEnd = false;
    m_pending.Empty();
    m_pendingPosition = 0;
    return ok;
}

bool VTextFile::Fill()
{
    if (m_bufferCount - m_readPosition >= 4)
        return true;
    m_bufferOffset += m_readPosition;
    std::memmove(m_buffer, m_buffer + m_readPosition, m_bufferCount - m_readPosition);
    m_bufferCount -= m_readPosition;
    m_readPosition = 0;
    DWORD got = 0;
    const bool ok = VFile::ReadAt(m_buffer + m_bufferCount, kBufferSize - m_bufferCount,
                                  m_bufferOffset + m_bufferCount, &got);
    m_atEnd = ok && got == 0;
    if (!ok || got == 0)
    {
        if (ok)
            SetLastError(ERROR_HANDLE_EOF);
        return m_appendedThisPass;
    }
    m_bufferCount += got;
    if (m_encoding == Unknown)
    {
        m_encoding = Ansi;
        for (const Mark& mark : kMarks)
            if (mark.length <= m_bufferCount && std::memcmp(m_buffer, mark.bytes, mark.length) == 0)
            {
                m_encoding = mark.encoding;
                m_readPosition = mark.length;
                break;
            }
        return Fill();
    }
    return true;
}

bool VTextFile::TakeText()
{
    if (m_pendingPosition < m_pending.GetLength())
        return true;
    m_pending.Empty();
    m_pendingPosition = 0;
    const char* unread = reinterpret_cast<const char*>(m_buffer + m_readPosition);
    const DWORD available = m_bufferCount - m_readPosition;
    if (available == 0)
        return true;
    switch (m_encoding)
    {
    case Ansi:
    {
        // The code page is UTF-8: a character split by the buffer's end waits for the next read, unless the file
        // ends there.
        const DWORD complete = m_atEnd ? available : available - IncompleteUtf8Tail(m_buffer + m_readPosition, available);
        m_pending = VUnicodeString(unread, static_cast<int>(complete));
        m_readPosition += complete;
        return true;
    }
    case Utf8:
    {
        std::vector<WCHAR> units(available);
        size_t count = 0;
        size_t used = 0;
        bool malformed = false;
        try
        {
            VDecodeUTF8(units.data(), units.size(), &count, unread, available, &used);
        }
        catch (const IllegalSequence&)
        {
            malformed = true;
        }
        catch (const std::overflow_error&)
        {
        }
        m_pending = VUnicodeString(units.data(), count);
        m_readPosition += static_cast<DWORD>(used);
        // A sequence cut short by the end of the file is as malformed as a broken one.
        if (m_atEnd && count == 0)
            malformed = true;
        if (malformed && count == 0)
        {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
        return true;
    }
    case Utf16LittleEndian:
    case Utf16BigEndian:
    {
        const DWORD units = available / 2;
        std::vector<WCHAR> text(units);
        const bool big = m_encoding == Utf16BigEndian;
        for (DWORD i = 0; i < units; ++i)
        {
            const BYTE first = static_cast<BYTE>(unread[2 * i]);
            const BYTE second = static_cast<BYTE>(unread[2 * i + 1]);
            text[i] = big ? static_cast<WCHAR>((first << 8) | second) : static_cast<WCHAR>((second << 8) | first);
        }
        m_pending = VUnicodeString(text.data(), units);
        m_readPosition += units * 2;
        return true;
    }
    default:
        return true;
    }
}

bool VTextFile::ReadLine(VUnicodeString& line)
{
    line.Empty();
    bool appendedAny = false;
    for (;;)
    {
        m_appendedThisPass = false;
        const bool decoded = TakeText();
        const size_t length = m_pending.GetLength();
        if (m_crSeen && m_pendingPosition < length)
        {
            m_crSeen = false;
            if (m_pending[m_pendingPosition] == u'\n')
                ++m_pendingPosition;
        }
        size_t end = m_pendingPosition;
        while (end < length && m_pending[end] != u'\r' && m_pending[end] != u'\n')
            ++end;
        if (end > m_pendingPosition)
        {
            line += VUnicodeString(static_cast<const WCHAR*>(m_pending) + m_pendingPosition, end - m_pendingPosition);
            m_appendedThisPass = true;
            appendedAny = true;
        }
        if (end < length)
        {
            m_crSeen = m_pending[end] == u'\r';
            m_pendingPosition = end + 1;
            return true;
        }
        m_pendingPosition = end;
        if (!decoded)
            return !line.IsEmpty();
        // At the end of the file the bytes kept back for a split character are decoded all the same.
        if (!Fill() && !(m_atEnd && m_readPosition < m_bufferCount))
            return appendedAny;
    }
}

bool VTextFile::Write(const WCHAR* text)
{
    const size_t length = lstrlenW(text);
    switch (m_encoding)
    {
    case Ansi:
    {
        const VString bytes(text);
        return WriteBytes(static_cast<const char*>(bytes), static_cast<DWORD>(bytes.GetLength()));
    }
    case Utf8:
    {
        const VString bytes = VConvertToUTF8(text, length);
        return WriteBytes(static_cast<const char*>(bytes), static_cast<DWORD>(bytes.GetLength()));
    }
    case Utf16LittleEndian:
    case Utf16BigEndian:
    {
        std::vector<BYTE> bytes(length * 2);
        const bool big = m_encoding == Utf16BigEndian;
        for (size_t i = 0; i < length; ++i)
        {
            bytes[2 * i + (big ? 1 : 0)] = static_cast<BYTE>(text[i]);
            bytes[2 * i + (big ? 0 : 1)] = static_cast<BYTE>(text[i] >> 8);
        }
        return WriteBytes(bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    default:
        return false;
    }
}

bool VTextFile::WriteLine(const WCHAR* text)
{
    return Write(text) && Write(u"\r\n");
}
