#pragma once
// Values of user-interface settings that know their entry name and default: each loads itself from the
// application profile (CWinApp's) or from a group of "name=value" lines of a settings text file, and saves itself
// to the profile or as such a line. Numbers are written in hexadecimal, reals as whole thousandths.

#include "Core/VUnicodeString.h"
#include "Mfc/CString.h"
#include "Mfc/LogFont.h"

#include <map>
#include <optional>

class VTextFile;

// One group of a settings text file: a "[name]" line, then "name=value" lines up to the first line without "=".
class ProfileRecord
{
public:
    // Reads the next group and gives its name (the text after "[" up to the line's last "]"); an empty name,
    // with the entries kept, when the next line is no header or there is none. A header that ends a group is
    // kept for the next call.
    VUnicodeString load(VTextFile& file);
    // The entry's text, empty when there is none; names compare with case.
    VUnicodeString operator[](const WCHAR* name) const;
    VUnicodeString& operator[](const WCHAR* name);

private:
    std::map<std::u16string, VUnicodeString> m_entries;
    std::optional<VUnicodeString> m_nextHeader;
};

class ProfileInt
{
public:
    void init(LPCWSTR section, LPCWSTR entry, int defaultValue);
    // The entry's hexadecimal text, else the default.
    void init(const ProfileRecord& record, LPCWSTR entry, int defaultValue);
    ProfileInt& operator=(int value)
    {
        m_value = value;
        return *this;
    }
    operator int() const { return m_value; }
    void save(LPCWSTR section) const;
    // "name=%08x" when the value is not the default.
    void save(VTextFile& file) const;

private:
    CStringW m_name;
    int m_value = 0;
    int m_default = 0;
};

class ProfileColorref
{
public:
    ProfileColorref& operator=(COLORREF value)
    {
        m_value = value;
        return *this;
    }
    operator unsigned long() const { return m_value; }

private:
    COLORREF m_value = 0;
};

// Kept as whole thousandths (rounded half away from zero), signed, so negative values come back as they were.
class ProfileDouble
{
public:
    void init(LPCWSTR section, LPCWSTR entry, double defaultValue);
    void init(const ProfileRecord& record, LPCWSTR entry, double defaultValue);
    ProfileDouble& operator=(double value)
    {
        m_value = value;
        return *this;
    }
    operator double() const { return m_value; }
    void save(LPCWSTR section) const;
    // Always "name=%08x" of the thousandths.
    void save(VTextFile& file) const;

private:
    CStringW m_name;
    double m_value = 0.0;
};

class ProfileString
{
public:
    void init(LPCWSTR section, LPCWSTR entry, LPCWSTR defaultValue);
    void init(const ProfileRecord& record, LPCWSTR entry, LPCWSTR defaultValue);
    void init(LPCWSTR entry, LPCWSTR defaultValue);
    ProfileString& operator=(LPCWSTR value)
    {
        m_value = value;
        return *this;
    }
    ProfileString& operator=(const CStringW& value)
    {
        m_value = value;
        return *this;
    }
    const CStringW& GetValue() const { return m_value; }
    void save(LPCWSTR section) const;
    // "name=value" (at most 8000 characters of it) when the value is not the default.
    void save(VTextFile& file) const;

private:
    CStringW m_value;
    CStringW m_name;
    CStringW m_default;
};

// A font kept as its text: "points,height,width,escapement,orientation,weight,italic,underline,strike-out,
// character set,output precision,clipping precision,quality,pitch and family,face" (points in tenths).
class ProfileLogfont
{
public:
    ProfileLogfont() = default;

    void init(LPCWSTR section, LPCWSTR entry, LPCWSTR defaultText);
    void init(const ProfileRecord& record, LPCWSTR entry, LPCWSTR defaultText);
    // Without the entry: the face at the pixel height (regular weight, points at 96 pixels per inch).
    void init(const ProfileRecord& record, LPCWSTR entry, LPCWSTR faceName, int height);
    ProfileLogfont& operator=(LPCWSTR text);
    bool operator!=(const LOGFONTW& font) const;
    const LOGFONTW& GetFont() const { return m_font; }
    int GetPointSize() const { return m_pointSize; }
    const CStringW& GetText() const { return m_text.GetValue(); }
    void save(LPCWSTR section);
    void save(VTextFile& file);

private:
    void logfont_to_string();
    // Fields that the text does not reach keep their values.
    void string_to_logfont();

    LOGFONTW m_font {};
    int m_pointSize = 0;
    ProfileString m_text;
};
