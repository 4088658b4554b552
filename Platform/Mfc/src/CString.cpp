/*
 * Converts between UTF-16 strings and QString, and finds characters by index.
 */
#include "Mfc/CString.h"

#include <QString>

CStringW::CStringW(const QString& text) : m_text(reinterpret_cast<const char16_t*>(text.utf16()), text.size()) {}

int CStringW::Find(WCHAR c, int start) const
{
    // A start at or past the end is a miss, so an empty string gives -1.
    if (start < 0 || static_cast<size_t>(start) >= m_text.size())
        return -1;
    const size_t at = m_text.find(c, static_cast<size_t>(start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

QString CStringW::ToQString() const
{
    // Passing the length keeps null characters inside the text.
    return QString::fromUtf16(m_text.data(), static_cast<int>(m_text.size()));
}
