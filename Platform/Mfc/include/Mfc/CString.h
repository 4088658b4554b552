/*
 * Keeps UTF-16 text by value in one std::u16string: constructors copy into it, the pointer
 * accessors lend its buffer, and Left and Mid build new strings through Clamp, leaving the source
 * unchanged.
 */
#pragma once
// The window framework's wide string: UTF-16 text with the few operations the dialogs use.

#include "Win32/Types.h"

#include <string>
#include <string_view>

class QString;

class CStringW
{
public:
    CStringW() = default;
    CStringW(LPCWSTR text) : m_text(text != nullptr ? text : u"") {}
    // Needs a non-negative length with that many readable characters at text; zeros among them are
    // kept.
    CStringW(LPCWSTR text, int length) : m_text(text, static_cast<size_t>(length)) {}
    CStringW(std::u16string_view text) : m_text(text) {}
    CStringW(const QString& text);

    // The pointer holds only until this string is changed or destroyed.
    operator LPCWSTR() const { return m_text.c_str(); }
    LPCWSTR GetString() const { return m_text.c_str(); }
    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    // A negative index wraps to a huge size_t, so at() throws for it as for one past the end.
    WCHAR GetAt(int index) const { return m_text.at(static_cast<size_t>(index)); }
    // -1 when absent.
    int Find(WCHAR c, int start = 0) const;
    CStringW Left(int count) const { return CStringW(std::u16string_view(m_text).substr(0, Clamp(count))); }
    CStringW Mid(int first) const { return CStringW(std::u16string_view(m_text).substr(Clamp(first))); }
    CStringW& operator+=(const CStringW& other)
    {
        m_text += other.m_text;
        return *this;
    }
    CStringW& operator+=(WCHAR c)
    {
        m_text += c;
        return *this;
    }
    friend CStringW operator+(CStringW a, const CStringW& b) { return a += b; }
    friend bool operator==(const CStringW& a, const CStringW& b) { return a.m_text == b.m_text; }
    // Null equals an empty string, matching the constructor.
    friend bool operator==(const CStringW& a, LPCWSTR b) { return a.m_text == (b != nullptr ? b : u""); }

    const std::u16string& Text() const { return m_text; }
    QString ToQString() const;

private:
    // For "abc", -1 gives 0 and 5 gives 3; substr accepts a start equal to the size, so Mid(5) is
    // empty instead of throwing.
    size_t Clamp(int index) const { return index < 0 ? 0 : std::min(static_cast<size_t>(index), m_text.size()); }

    std::u16string m_text;
};
using CString = CStringW;
