#pragma once
// UTF-16 text helpers and the code-page conversions. The "ANSI" and OEM code pages of this platform are UTF-8.

#include "Win32/Types.h"

#include <string>
#include <string_view>
#include <vector>

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_MACCP 2u
#define CP_THREAD_ACP 3u
#define CP_UTF7 65000u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Converts between a code page (UTF-8 for every supported code page) and UTF-16, with the Windows contract:
// a source length of -1 includes the terminator, a destination size of 0 asks for the needed size, a short
// destination fails with ERROR_INSUFFICIENT_BUFFER. Decoding is strict: overlong forms, encoded surrogates and
// values above U+10FFFF are illegal sequences; with MB_ERR_INVALID_CHARS (or WC_ERR_INVALID_CHARS for unpaired
// surrogates) they fail with ERROR_NO_UNICODE_TRANSLATION, otherwise each becomes U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR dest, int destSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR dest, int destSize,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);

// Convenience forms for the layer's own edges (file names, environment, system calls). Invalid input is
// replaced with U+FFFD, never rejected: use the functions above where rejection matters.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// A program's arguments as UTF-16 words, for entries that take the wide command line; null-terminated like argv.
class Utf16Arguments
{
public:
    Utf16Arguments(int argc, char** argv);
    Utf16Arguments(const Utf16Arguments&) = delete;
    Utf16Arguments& operator=(const Utf16Arguments&) = delete;
    WCHAR** Get() { return m_words.data(); }

private:
    std::vector<std::u16string> m_texts;
    std::vector<WCHAR*> m_words;
};

// Length of a terminated UTF-16 string.
size_t lstrlenW(LPCWSTR text);
inline size_t wcslen16(LPCWSTR text)
{
    return lstrlenW(text);
}

// Ordinal comparison of UTF-16 code units; the NoCase forms compare upper-cased code units (simple case
// mapping of the Basic Multilingual Plane, the way Windows' ordinal case-insensitive comparison does).
int Utf16Compare(std::u16string_view a, std::u16string_view b);
int Utf16CompareNoCase(std::u16string_view a, std::u16string_view b);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int _wcsicmp16(LPCWSTR a, LPCWSTR b);
int _wcsnicmp16(LPCWSTR a, LPCWSTR b, size_t count);

WCHAR Utf16ToUpper(WCHAR c);
WCHAR Utf16ToLower(WCHAR c);
DWORD CharUpperBuffW(LPWSTR text, DWORD length);
DWORD CharLowerBuffW(LPWSTR text, DWORD length);
bool IsUtf16Space(WCHAR c);
bool IsUtf16Alpha(WCHAR c);
bool IsUtf16AlNum(WCHAR c);
bool IsUtf16Digit(WCHAR c);
// The value of a hexadecimal digit (either case), or -1.
inline int Utf16HexDigitValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}
