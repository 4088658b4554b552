/*
 * Holds single settings as typed values (whole number, decimal, string, font) and moves them
 * between two stores: the application's profile, by section and entry, and a text file of "[name]"
 * groups with "entry=value" lines. ProfileRecord::load reads one group of such a file into a map,
 * and the init overloads that take a record pick their entry from it. Each value keeps the entry
 * name given to init and saves under it, so init has to come before save. Numbers go into the file
 * as eight hexadecimal digits and are read back through ReadHex. A font travels as one
 * comma-separated string held in a string value, so it shares that value's default and saving
 * rules.
 */
#include "PanelKit/ProfileValues.h"

#include "Core/VTextFile.h"
#include "Mfc/CWinApp.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
// A hexadecimal number as the C library's unsigned reading takes it: blanks, an optional sign and "0x", the
// digits up to the first other character; too large gives 0xFFFFFFFF, and a minus sign negates.
DWORD ReadHex(const VUnicodeString& text)
{
    const WCHAR* c = text;
    while (*c == u' ' || *c == u'\t')
        ++c;
    const bool negative = *c == u'-';
    if (*c == u'-' || *c == u'+')
        ++c;
    if (c[0] == u'0' && (c[1] == u'x' || c[1] == u'X'))
        c += 2;
    unsigned long long value = 0;
    for (;; ++c)
    {
        int digit;
        if (*c >= u'0' && *c <= u'9')
            digit = *c - u'0';
        else if (*c >= u'a' && *c <= u'f')
            digit = *c - u'a' + 10;
        else if (*c >= u'A' && *c <= u'F')
            digit = *c - u'A' + 10;
        else
            break;
        value = value * 16 + static_cast<unsigned long long>(digit);
        // The test runs after every digit, so value stays far below the 64-bit limit however long
        // the text is. It also returns before the sign is applied: a number too large gives
        // 0xFFFFFFFF with a minus sign too.
        if (value > 0xFFFFFFFFULL)
            return 0xFFFFFFFFu;
    }
    // "-1" gives 0x100000000 - 1 = 0xFFFFFFFF. The mask matters for "-0", where the difference is
    // 0x100000000 and has to become 0.
    return static_cast<DWORD>(negative ? (0x100000000ULL - value) & 0xFFFFFFFFULL : value);
}

void WriteEntry(VTextFile& file, const CStringW& name, const CStringW& value)
{
    file.Write(CStringW(name + CStringW(u"=") + value + CStringW(u"\n")));
}

CStringW Hex8(DWORD value)
{
    // Eight digits and the terminating zero fit well within the buffer. A negative number arrives
    // here as its 32-bit pattern, so -1 is written as "ffffffff" and the cast after ReadHex makes
    // it -1 again.
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", value);
    return CStringW(std::u16string(text, text + std::strlen(text)));
}

// Whole thousandths, rounded half away from zero.
int Thousandths(double value)
{
    return static_cast<int>(std::llround(value * 1000.0));
}

CStringW Entry(const ProfileRecord& record, LPCWSTR entry)
{
    // The record is const here, so this picks the lookup that does not add a missing entry to the
    // map.
    return CStringW(static_cast<const WCHAR*>(record[entry]));
}
}

// Returns the group's name, or an empty text at the end of the file or when the line read is not a
// header. Call it repeatedly to walk through the groups: a header that ended the previous group
// waits in m_nextHeader and is used before another line is read.
VUnicodeString ProfileRecord::load(VTextFile& file)
{
    VUnicodeString line;
    if (m_nextHeader)
    {
        line = *m_nextHeader;
        m_nextHeader.reset();
    }
    else if (!file.ReadLine(line))
        return VUnicodeString();
    if (line.GetLength() == 0 || line[0] != u'[')
        return VUnicodeString();
    // Cleared once a header is certain, so a call that finds no group leaves the entries of the
    // previous one in place.
    m_entries.clear();
    const std::u16string header(static_cast<const WCHAR*>(line) + 1);
    // The last bracket closes the name, so "[a]b]" gives "a]b". Without a closing bracket rfind
    // returns npos and the rest of the line is the name.
    const size_t close = header.rfind(u']');
    const VUnicodeString name(header.substr(0, close).c_str());
    while (file.ReadLine(line))
    {
        const std::u16string text(static_cast<const WCHAR*>(line));
        // The first equals sign divides the line, so a value may contain more of them: "a=b=c"
        // stores "b=c" under "a". A line without one ends the group, and a name that occurs twice
        // keeps its last value.
        const size_t equals = text.find(u'=');
        if (equals == std::u16string::npos)
        {
            // The next group's header, when no empty line came between them.
            if (!text.empty() && text[0] == u'[')
                m_nextHeader = line;
            break;
        }
        m_entries[text.substr(0, equals)] = text.substr(equals + 1).c_str();
    }
    return name;
}

VUnicodeString ProfileRecord::operator[](const WCHAR* name) const
{
    // A missing entry reads as an empty text, which the init methods treat as "use the default".
    const auto found = m_entries.find(name);
    return found != m_entries.end() ? found->second : VUnicodeString();
}

VUnicodeString& ProfileRecord::operator[](const WCHAR* name)
{
    // Unlike the const lookup, this creates an empty entry when the name is new, so the result can
    // be assigned to.
    return m_entries[name];
}

void ProfileInt::init(LPCWSTR section, LPCWSTR entry, int defaultValue)
{
    m_name = entry;
    m_default = defaultValue;
    m_value = static_cast<int>(AfxGetApp()->GetProfileInt(section, entry, defaultValue));
}

void ProfileInt::init(const ProfileRecord& record, LPCWSTR entry, int defaultValue)
{
    m_name = entry;
    m_value = m_default = defaultValue;
    const VUnicodeString text = record[entry];
    // An entry that is there but empty counts as missing and leaves the default.
    if (text.GetLength() > 0)
        m_value = static_cast<int>(ReadHex(text));
}

void ProfileInt::save(LPCWSTR section) const
{
    AfxGetApp()->WriteProfileInt(section, m_name, m_value);
}

void ProfileInt::save(VTextFile& file) const
{
    // A value equal to its default is left out of the file. Reading then falls back to whatever
    // default init is given at that time.
    if (m_value != m_default)
        WriteEntry(file, m_name, Hex8(static_cast<DWORD>(m_value)));
}

void ProfileDouble::init(LPCWSTR section, LPCWSTR entry, double defaultValue)
{
    m_name = entry;
    // The profile holds whole numbers, so the default goes in as thousandths and the result is
    // divided again: 0.5 is asked for as 500. A default with finer digits therefore comes back
    // rounded.
    m_value = static_cast<int>(AfxGetApp()->GetProfileInt(section, entry, Thousandths(defaultValue))) / 1000.0;
}

void ProfileDouble::init(const ProfileRecord& record, LPCWSTR entry, double defaultValue)
{
    m_name = entry;
    m_value = defaultValue;
    const VUnicodeString text = record[entry];
    // The cast to int has to precede the division, or negative values would turn into large
    // positive ones: "fffffa24" is -1500 and gives -1.5.
    if (text.GetLength() > 0)
        m_value = static_cast<int>(ReadHex(text)) / 1000.0;
}

void ProfileDouble::save(LPCWSTR section) const
{
    AfxGetApp()->WriteProfileInt(section, m_name, Thousandths(m_value));
}

void ProfileDouble::save(VTextFile& file) const
{
    // No default is kept for this type, so the entry is written every time.
    WriteEntry(file, m_name, Hex8(static_cast<DWORD>(Thousandths(m_value))));
}

void ProfileString::init(LPCWSTR section, LPCWSTR entry, LPCWSTR defaultValue)
{
    m_name = entry;
    m_default = defaultValue;
    m_value = AfxGetApp()->GetProfileString(section, entry, defaultValue);
}

void ProfileString::init(const ProfileRecord& record, LPCWSTR entry, LPCWSTR defaultValue)
{
    init(entry, defaultValue);
    const CStringW text = Entry(record, entry);
    if (!text.IsEmpty())
        m_value = text;
}

void ProfileString::init(LPCWSTR entry, LPCWSTR defaultValue)
{
    m_name = entry;
    m_value = m_default = defaultValue;
}

void ProfileString::save(LPCWSTR section) const
{
    AfxGetApp()->WriteProfileString(section, m_name, m_value);
}

void ProfileString::save(VTextFile& file) const
{
    // Only a changed text is written, and at most its first 8000 characters.
    if (!(m_value == m_default))
        WriteEntry(file, m_name, m_value.Left(8000));
}

void ProfileLogfont::init(LPCWSTR section, LPCWSTR entry, LPCWSTR defaultText)
{
    m_text.init(section, entry, defaultText);
    string_to_logfont();
}

void ProfileLogfont::init(const ProfileRecord& record, LPCWSTR entry, LPCWSTR defaultText)
{
    m_text.init(record, entry, defaultText);
    string_to_logfont();
}

// The face name and height serve only when the record has no text for the entry. The text's
// default is empty, so a later save to a file writes the font even if nobody changed it.
void ProfileLogfont::init(const ProfileRecord& record, LPCWSTR entry, LPCWSTR faceName, int height)
{
    m_text.init(record, entry, u"");
    if (!m_text.GetValue().IsEmpty())
    {
        string_to_logfont();
        return;
    }
    // Integer arithmetic: a height of 12 gives 12 * 720 / 96 = 90.
    m_pointSize = std::abs(height) * 720 / 96;
    m_font = LOGFONTW {};
    m_font.lfHeight = -height;
    m_font.lfWeight = 400;
    m_font.lfCharSet = 1;
    m_font.lfPitchAndFamily = 1;
    const CStringW face(faceName);
    // Stops one short of the array. The structure was zeroed above, so the name stays terminated.
    for (int i = 0; i < face.GetLength() && i < LF_FACESIZE - 1; ++i)
        m_font.lfFaceName[i] = face.GetAt(i);
}

ProfileLogfont& ProfileLogfont::operator=(LPCWSTR text)
{
    m_text = text;
    string_to_logfont();
    return *this;
}

bool ProfileLogfont::operator!=(const LOGFONTW& font) const
{
    // Compares every byte, including those behind the end of the face name, so two fonts match
    // only if these agree too. This is why string_to_logfont clears the whole name before it
    // copies a new one.
    return std::memcmp(&m_font, &font, sizeof(LOGFONTW)) != 0;
}

void ProfileLogfont::save(LPCWSTR section)
{
    logfont_to_string();
    m_text.save(section);
}

void ProfileLogfont::save(VTextFile& file)
{
    logfont_to_string();
    m_text.save(file);
}

// Writes the point size, the 13 numeric fields and the face name, in the order string_to_logfont
// reads them. A height of 12 with the face "Sans" becomes "90,-12,0,0,0,400,0,0,0,1,0,0,0,1,Sans".
// Both save methods call it first, so changes made to the font reach the text.
void ProfileLogfont::logfont_to_string()
{
    std::u16string text;
    const LONG numbers[] = {m_pointSize,         m_font.lfHeight,       m_font.lfWidth,         m_font.lfEscapement,
                            m_font.lfOrientation, m_font.lfWeight,      m_font.lfItalic,        m_font.lfUnderline,
                            m_font.lfStrikeOut,   m_font.lfCharSet,     m_font.lfOutPrecision,  m_font.lfClipPrecision,
                            m_font.lfQuality,     m_font.lfPitchAndFamily};
    for (LONG number : numbers)
    {
        const std::string digits = std::to_string(number);
        text += std::u16string(digits.begin(), digits.end());
        text += u',';
    }
    text += m_font.lfFaceName;
    m_text = CStringW(text);
}

void ProfileLogfont::string_to_logfont()
{
    const std::u16string& text = m_text.GetValue().Text();
    size_t at = 0;
    // The numbers in order, each followed by a comma; the reading stops where the text stops fitting.
    const auto number = [&](long& value) {
        size_t c = at;
        while (c < text.size() && (text[c] == u' ' || text[c] == u'\t'))
            ++c;
        const bool negative = c < text.size() && text[c] == u'-';
        if (c < text.size() && (text[c] == u'-' || text[c] == u'+'))
            ++c;
        const size_t digits = c;
        long long read = 0;
        // Capped at each digit so that a long number cannot overflow. The cap is 2^31, the size of
        // the smallest negative value; a positive number is cut to 2^31 - 1 below.
        for (; c < text.size() && text[c] >= u'0' && text[c] <= u'9'; ++c)
            read = std::min(read * 10 + (text[c] - u'0'), 0x80000000LL);
        if (c == digits)
            return false;
        value = static_cast<long>(negative ? -read : std::min(read, 0x7FFFFFFFLL));
        if (c >= text.size() || text[c] != u',')
        {
            // A number without a comma behind it still counts, but moving to the end stops the
            // loop and leaves no face name to read.
            at = text.size();
            return true;
        }
        at = c + 1;
        return true;
    };
    long values[14];
    int read = 0;
    for (; read < 14 && at < text.size(); ++read)
        if (!number(values[read]))
            break;
    LONG* const longs[] = {&m_font.lfHeight, &m_font.lfWidth, &m_font.lfEscapement, &m_font.lfOrientation,
                           &m_font.lfWeight};
    BYTE* const bytes[] = {&m_font.lfItalic,       &m_font.lfUnderline,     &m_font.lfStrikeOut,
                           &m_font.lfCharSet,      &m_font.lfOutPrecision,  &m_font.lfClipPrecision,
                           &m_font.lfQuality,      &m_font.lfPitchAndFamily};
    // Assigns only what was read, so a short text changes the leading fields and the others keep
    // their values. Index 0 is the point size, 1 to 5 go to longs[0..4] and 6 to 13 to
    // bytes[0..7].
    for (int i = 0; i < read; ++i)
    {
        if (i == 0)
            m_pointSize = static_cast<int>(values[0]);
        else if (i <= 5)
            *longs[i - 1] = static_cast<LONG>(values[i]);
        else
            *bytes[i - 6] = static_cast<BYTE>(values[i] & 0xFF);
    }
    if (read < 14 || at >= text.size())
        return;
    size_t end = at;
    // The name ends at the first character outside the range from space to "z". If nothing is
    // left, the current face name stays.
    while (end < text.size() && text[end] >= u' ' && text[end] <= u'z')
        ++end;
    if (end == at)
        return;
    const size_t length = std::min<size_t>(end - at, LF_FACESIZE - 1);
    std::fill(std::begin(m_font.lfFaceName), std::end(m_font.lfFaceName), u'\0');
    std::copy(text.begin() + static_cast<std::ptrdiff_t>(at), text.begin() + static_cast<std::ptrdiff_t>(at + length),
              m_font.lfFaceName);
}
