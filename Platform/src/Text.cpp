/*
 * Converts text between UTF-8 and UTF-16 and gives UTF-16 text its case mapping, comparison and
 * character classes. Both conversions work one code point at a time into a string; the
 * Windows-style functions then copy that string to the caller's buffer through CopyOut, while
 * Utf8ToUtf16 and Utf16ToUtf8 return it and replace illegal input instead of failing. Case and
 * class questions outside ASCII go to one shared locale, so the program's own locale setting does
 * not change the answers.
 */
#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>

namespace
{
constexpr char32_t kReplacement = 0xFFFD;

// Each page accepted here is converted as UTF-8, the ANSI, OEM and Mac ones too: the conversions
// don't look at the page again.
bool IsSupportedCodePage(UINT codePage)
{
    switch (codePage)
    {
    case CP_ACP:
    case CP_OEMCP:
    case CP_MACCP:
    case CP_THREAD_ACP:
    case CP_UTF8:
        return true;
    default:
        return false;
    }
}

// Decodes one UTF-8 sequence starting at text[i]; returns false for an illegal sequence (overlong form,
// surrogate, value above U+10FFFF, truncation). 'consumed' is at least 1 in every case.
bool DecodeUtf8(const unsigned char* text, size_t length, size_t i, char32_t& cp, size_t& consumed)
{
    const unsigned char b0 = text[i];
    consumed = 1;
    if (b0 < 0x80)
    {
        cp = b0;
        return true;
    }
    // The lead byte gives the number of continuation bytes and the smallest value that needs this
    // length; a smaller result is an overlong form.
    size_t need;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0)
    {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    }
    else if ((b0 & 0xF0) == 0xE0)
    {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    }
    else if ((b0 & 0xF8) == 0xF0)
    {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    }
    else
        return false;
    for (size_t k = 1; k <= need; ++k)
    {
        if (i + k >= length || (text[i + k] & 0xC0) != 0x80)
        {
            // Only the bytes that fitted are consumed, so the offending one is decoded afresh: in
            // E2 41 the E2 is illegal alone and 41 still comes out as "A".
            consumed = k;
            return false;
        }
        cp = (cp << 6) | (text[i + k] & 0x3F);
    }
    consumed = need + 1;
    // The whole sequence is already consumed here: C0 80 gives 0, below 0x80, and is refused as
    // one illegal sequence of two bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    return true;
}

// Takes the shortest form for the value: U+20AC becomes E2 82 AC. The caller must pass no
// surrogate, as none is checked for here.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80)
        out.push_back(static_cast<char>(cp));
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000)
        out.push_back(static_cast<char16_t>(cp));
    else
    {
        // Twenty bits remain, ten for each half: U+1F600 leaves 0xF600, which gives D83D and DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes UTF-8 to UTF-16; false when 'strict' and an illegal sequence occurs.
bool DecodeAll(const char* source, size_t length, bool strict, std::u16string& out)
{
    const auto* text = reinterpret_cast<const unsigned char*>(source);
    // Enough for any input: no sequence yields more units than it has bytes, and an illegal one
    // yields a single replacement.
    out.reserve(length);
    for (size_t i = 0; i < length;)
    {
        char32_t cp;
        size_t consumed;
        if (!DecodeUtf8(text, length, i, cp, consumed))
        {
            if (strict)
                return false;
            cp = kReplacement;
        }
        AppendUtf16(out, cp);
        i += consumed;
    }
    return true;
}

// Encodes UTF-16 to UTF-8; false when 'strict' and an unpaired surrogate occurs.
bool EncodeAll(const char16_t* source, size_t length, bool strict, std::string& out, bool& usedDefault)
{
    // The worst case is three bytes for one unit; a surrogate pair takes four bytes for its two.
    out.reserve(length * 3);
    for (size_t i = 0; i < length; ++i)
    {
        // A run of ASCII, most text and every log line, is copied as it is.
        if (source[i] < 0x80)
        {
            size_t end = i + 1;
            while (end < length && source[end] < 0x80)
                ++end;
            const size_t at = out.size();
            out.resize(at + (end - i));
            std::transform(source + i, source + end, out.begin() + static_cast<std::ptrdiff_t>(at),
                           [](char16_t unit) { return static_cast<char>(unit); });
            // The loop's own ++i then steps to the first unit after the run.
            i = end - 1;
            continue;
        }
        char32_t cp = source[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && source[i + 1] >= 0xDC00 && source[i + 1] <= 0xDFFF)
        {
            // Undoes the split of AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The low half is skipped here, the high one by the loop.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (source[i + 1] - 0xDC00);
            ++i;
        }
        else if (cp >= 0xD800 && cp <= 0xDFFF)
        {
            if (strict)
                return false;
            cp = kReplacement;
            usedDefault = true;
        }
        AppendUtf8(out, cp);
    }
    return true;
}

// The Windows output contract of both conversions: size 0 asks for the length, a short buffer fails.
template <class Text, class Unit>
int CopyOut(const Text& out, Unit* dest, int destSize)
{
    if (destSize == 0)
        return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(destSize))
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(out.begin(), out.end(), dest);
    return static_cast<int>(out.size());
}

// Made once, on first use, and kept for the life of the process. Without C.UTF-8 the plain C
// locale serves instead.
locale_t Utf8Locale()
{
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return locale;
}
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR dest, int destSize)
{
    if (!IsSupportedCodePage(codePage) || source == nullptr || sourceLength == 0 || destSize < 0 ||
        (destSize > 0 && dest == nullptr))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative length means terminated text, and the terminator is converted and counted too:
    // "é" with -1 is three bytes and returns 2. With an explicit length no terminator is added.
    const size_t length = sourceLength < 0 ? std::strlen(source) + 1 : static_cast<size_t>(sourceLength);
    std::u16string out;
    if (!DecodeAll(source, length, (flags & MB_ERR_INVALID_CHARS) != 0, out))
    {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return CopyOut(out, dest, destSize);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR dest, int destSize,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    // As on Windows, UTF-8 takes no default character.
    if (!IsSupportedCodePage(codePage) || source == nullptr || sourceLength == 0 || destSize < 0 ||
        (destSize > 0 && dest == nullptr) || defaultChar != nullptr || usedDefaultChar != nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t length = sourceLength < 0 ? lstrlenW(source) + 1 : static_cast<size_t>(sourceLength);
    std::string out;
    bool usedDefault = false;
    if (!EncodeAll(source, length, (flags & WC_ERR_INVALID_CHARS) != 0, out, usedDefault))
    {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return CopyOut(out, dest, destSize);
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    DecodeAll(text.data(), text.size(), false, out);
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    bool usedDefault = false;
    EncodeAll(text.data(), text.size(), false, out, usedDefault);
    return out;
}

size_t lstrlenW(LPCWSTR text)
{
    if (text == nullptr)
        return 0;
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

WCHAR Utf16ToUpper(WCHAR c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c;
    // Half of a surrogate pair has no case by itself, so characters above U+FFFF stay as they are.
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    const wint_t upper = towupper_l(c, Utf8Locale());
    return upper <= 0xFFFF ? static_cast<WCHAR>(upper) : c;
}

WCHAR Utf16ToLower(WCHAR c)
{
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    const wint_t lower = towlower_l(c, Utf8Locale());
    return lower <= 0xFFFF ? static_cast<WCHAR>(lower) : c;
}

int Utf16Compare(std::u16string_view a, std::u16string_view b)
{
    const int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Both sides are compared in upper case, which decides the order against the signs between the
// cases: "a" sorts before "_" (0x41 against 0x5F). When one text begins the other, the shorter
// comes first.
int Utf16CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
    {
        const WCHAR ca = Utf16ToUpper(a[i]);
        const WCHAR cb = Utf16ToUpper(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A null pointer compares as an empty string.
int lstrcmpW(LPCWSTR a, LPCWSTR b)
{
    return Utf16Compare(a ? a : u"", b ? b : u"");
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b)
{
    return Utf16CompareNoCase(a ? a : u"", b ? b : u"");
}

int _wcsicmp16(LPCWSTR a, LPCWSTR b)
{
    return lstrcmpiW(a, b);
}

// Neither pointer may be null, and both texts must be terminated even when count is smaller: the
// views measure them in full before the cut.
int _wcsnicmp16(LPCWSTR a, LPCWSTR b, size_t count)
{
    std::u16string_view va(a), vb(b);
    return Utf16CompareNoCase(va.substr(0, count), vb.substr(0, count));
}

// Works in place on exactly length units; a zero among them does not end it.
DWORD CharUpperBuffW(LPWSTR text, DWORD length)
{
    for (DWORD i = 0; i < length; ++i)
        text[i] = Utf16ToUpper(text[i]);
    return length;
}

DWORD CharLowerBuffW(LPWSTR text, DWORD length)
{
    for (DWORD i = 0; i < length; ++i)
        text[i] = Utf16ToLower(text[i]);
    return length;
}

// Units from 0xD800 up, surrogates included, answer false without a look at the locale; the two
// tests below do the same.
bool IsUtf16Space(WCHAR c)
{
    return c < 0xD800 && iswspace_l(c, Utf8Locale());
}

bool IsUtf16Alpha(WCHAR c)
{
    return c < 0xD800 && iswalpha_l(c, Utf8Locale());
}

bool IsUtf16AlNum(WCHAR c)
{
    return c < 0xD800 && iswalnum_l(c, Utf8Locale());
}

bool IsUtf16Digit(WCHAR c)
{
    return c >= u'0' && c <= u'9';
}

Utf16Arguments::Utf16Arguments(int argc, char** argv)
{
    m_texts.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        m_texts.push_back(Utf8ToUtf16(argv[i]));
    // The pointers are taken only once all the texts are in place, since a short string keeps its
    // characters inside itself and would carry them along if the vector moved it. They stay good
    // as long as m_texts is left unchanged.
    for (auto& text : m_texts)
        m_words.push_back(text.data());
    // Ends the list with a null pointer, as argv does.
    m_words.push_back(nullptr);
}
