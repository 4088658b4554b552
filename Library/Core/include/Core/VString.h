#pragma once
// 8-bit text (bytes of the thread's ANSI code page, or UTF-8 where a caller says so), with the same shared block,
// copy on write and sensitivity rules as VUnicodeString.

#include "Core/Str.h"

#include "Win32/Types.h"

#include <concepts>
#include <cstdarg>
#include <cstddef>

class VUnicodeString;

class VString
{
public:
    VString();
    VString(const VString& other);
    VString(const char* text, Str::SensitiveState sensitivity = Str::NotSensitive);
    VString(const char* text, size_t count, Str::SensitiveState sensitivity = Str::NotSensitive);
    // UTF-16 text converted to the thread's code page.
    explicit VString(const VUnicodeString& text);
    explicit VString(const WCHAR* text);
    VString(const WCHAR* text, size_t count);
    ~VString();

    VString& operator=(const VString& other);
    VString& operator=(const char* text);

    VString& operator+=(const VString& other);
    VString& operator+=(const WCHAR* text);

    size_t GetLength() const;
    bool IsEmpty() const;
    bool IsSensitive() const;
    operator const char*() const
    {
        return m_text;
    }

    char* GetBuffer(size_t bytes);
    // Sets the length to the given number of bytes after direct writes into the buffer.
    void ReleaseBuffer(size_t bytes);
    void Reserve(size_t bytes);

    // No bounds check: callers index inside the text. The writable form first makes the block unshared.
    template <std::integral I>
    char& operator[](I index)
    {
        return At(static_cast<size_t>(index));
    }
    template <std::integral I>
    char operator[](I index) const
    {
        return m_text[static_cast<size_t>(index)];
    }

    VString Left(size_t count) const;
    VString Mid(size_t start) const;
    VString Mid(size_t start, size_t count) const;
    int Find(char character) const;
    // The first occurrence of the text at or after start, -1 when none; a start beyond the end throws
    // std::out_of_range.
    int Find(const char* text, size_t start) const;
    // Removes the byte at the index; an index at or beyond the end throws std::out_of_range.
    void Delete(size_t index);
    void Empty();

    int CompareNoCase(const char* text) const;

    // FormatMessage syntax, as VUnicodeString::Format.
    void Format(const char* format, ...);
    void FormatV(const char* format, va_list arguments);

    bool operator==(const VString& other) const;
    bool operator==(const char* text) const;

protected:
    void AppendBytes(const char* text, size_t count);
    void AppendWide(const WCHAR* text, size_t count);
    // Empties in place and gives the block the flag of the text about to be set (the IString setters).
    void ResetFor(Str::SensitiveState sensitivity);

private:
    char& At(size_t index);

    char* m_text;
};

VString operator+(const VString& left, const VString& right);
