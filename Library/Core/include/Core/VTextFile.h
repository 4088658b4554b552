#pragma once
// Line-oriented text files in four encodings, told apart by their byte-order mark: ANSI (no mark, the thread's
// code page), UTF-8, UTF-16 little-endian and big-endian. Lines are written with CR LF; CR LF, LF and a lone CR
// each end a line when reading.

#include "Core/VFile.h"
#include "Core/VUnicodeString.h"

class VTextFile : public VFile
{
public:
    enum Encoding
    {
        Unknown = 0,
        Ansi = 1,
        Utf8 = 2,
        Utf16LittleEndian = 3,
        Utf16BigEndian = 4,
    };

    // The encoding of a file that Open creates or truncates (UTF-16 little-endian when none is chosen).
    void SetEncoding(int encoding) { m_chosenEncoding = encoding; }
    int GetEncoding() const { return m_encoding; }

    // A created or truncated file gets the mark of the chosen encoding; an existing one is read for its mark.
    // An existing file that is still empty has no mark to read and is treated as a new one.
    bool Open(const WCHAR* path, DWORD access, DWORD disposition) override;
    bool Truncate() override;
    // A position inside the byte-order mark counts as the first position after it.
    bool Seek(LONGLONG distance, DWORD moveMethod) override;

    // The next line without its terminator. False at the end (last error ERROR_HANDLE_EOF) and after a
    // malformed UTF-8 sequence (ERROR_NO_UNICODE_TRANSLATION), once the text before it has been handed out.
    bool ReadLine(VUnicodeString& line);
    // Encodes the text and writes it at the current position; false while the encoding is unknown.
    bool Write(const WCHAR* text);
    bool WriteLine(const WCHAR* text);

private:
    static constexpr DWORD kBufferSize = 4096;

    void ResetBuffer(ULONGLONG offset);
    bool WriteMark();
    bool WriteBytes(const void* bytes, DWORD length);
    bool Fill();
    // Decodes unread bytes into the pending text; false when the next bytes are malformed UTF-8.
    bool TakeText();

    int m_chosenEncoding = Unknown;
    int m_encoding = Unknown;
    BYTE m_buffer[kBufferSize];
    ULONGLONG m_bufferOffset = 0;
    DWORD m_bufferCount = 0;
    DWORD m_readPosition = 0;
    bool m_crSeen = false;
    bool m_appendedThisPass = false;
    // The last read found no more bytes: an incomplete character at the buffer's end is all there is.
    bool m_atEnd = false;
    VUnicodeString m_pending;
    size_t m_pendingPosition = 0;
};
