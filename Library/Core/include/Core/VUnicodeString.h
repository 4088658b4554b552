#pragma once
// UTF-16 text with value semantics over a shared, reference-counted block: a copy costs one pointer and one
// interlocked increment, the first change of a shared block copies it (copy on write). A block flagged sensitive is
// overwritten with zeros before it is freed.

#include "Core/Str.h"

#include "Win32/Types.h"

#include <concepts>
#include <cstdarg>
#include <cstddef>

class VString;

class VUnicodeString
{
public:
    VUnicodeString();
    VUnicodeString(const VUnicodeString& other);
    VUnicodeString(const WCHAR* text, Str::SensitiveState sensitivity = Str::NotSensitive);
    VUnicodeString(const WCHAR* text, size_t count, Str::SensitiveState sensitivity = Str::NotSensitive);
    // ANSI text of the thread's code page; a count of -1 takes the text up to its terminator.
    explicit VUnicodeString(const char* text, int count = -1);
    explicit VUnicodeString(const VString& text);
    explicit VUnicodeString(const LSA_UNICODE_STRING& text);
    ~VUnicodeString();

    VUnicodeString& operator=(const VUnicodeString& other);
    VUnicodeString& operator=(const WCHAR* text);
    VUnicodeString& operator=(const char* text);

    VUnicodeString& operator+=(const VUnicodeString& other);
    VUnicodeString& operator+=(WCHAR character);
    VUnicodeString& operator+=(const char* text);

    size_t GetLength() const;
    bool IsEmpty() const;
    bool IsSensitive() const;
    operator const WCHAR*() const
    {
        return m_text;
    }

    WCHAR* GetBuffer(size_t characters);
    // After direct writes: the length up to the first zero character, or exactly the given number of characters.
    void ReleaseBuffer();
    void ReleaseBuffer(size_t characters);
    void Reserve(size_t characters);

    // No bounds check: callers index inside the text. The writable form first makes the block unshared.
    template <std::integral I>
    WCHAR& operator[](I index)
    {
        return At(static_cast<size_t>(index));
    }
    template <std::integral I>
    WCHAR operator[](I index) const
    {
        return m_text[static_cast<size_t>(index)];
    }

    VUnicodeString Left(size_t count) const;
    VUnicodeString Right(size_t count) const;
    VUnicodeString Mid(size_t start) const;
    VUnicodeString Mid(size_t start, size_t count) const;

    int Find(WCHAR character, size_t start = 0) const;
    int Find(const WCHAR* text, size_t start = 0) const;
    int FindOneOf(const WCHAR* set) const;

    void Insert(size_t position, const WCHAR* text, size_t count);
    void Delete(size_t index);

    void MakeUpper();
    void MakeLower();
    void TrimRight();
    void TrimRight(WCHAR character);
    // A copy without white space at either end.
    VUnicodeString Trimmed() const;
    int Remove(WCHAR character);
    int Replace(const WCHAR* oldText, const WCHAR* newText);
    void Empty();

    // FormatMessage syntax ("%1", "%2!d!", "%1!05d!", "%3!hs!"); inserts that do not fit the arguments leave the
    // format text as it is, and any other failure leaves the string unchanged.
    void Format(const WCHAR* format, ...);
    void FormatV(const WCHAR* format, va_list arguments);

    bool operator==(const VUnicodeString& other) const;
    bool operator==(const WCHAR* text) const;
    bool operator>(const WCHAR* text) const;
    int CompareNoCase(const WCHAR* text) const;
    int CompareNoCase(const VUnicodeString& other) const;

protected:
    void AppendWide(const WCHAR* text, size_t count);
    void AppendAnsi(const char* text, size_t count);
    // Empties in place and gives the block the flag of the text about to be set (the IString setters).
    void ResetFor(Str::SensitiveState sensitivity);

private:
    WCHAR& At(size_t index);

    WCHAR* m_text;
};

VUnicodeString operator+(const VUnicodeString& left, const VUnicodeString& right);
