#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace
{
struct DecodeCase
{
    const char* name;
    std::string input;
    bool legal;
    std::u16string expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class StrictUtf8 : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(StrictUtf8, DecodesOrRejects)
{
    const DecodeCase& c = GetParam();
    WCHAR out[16] = {};
    SetLastError(ERROR_SUCCESS);
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.input.data(), static_cast<int>(c.input.size()),
                                      out, 16);
    if (c.legal)
    {
        ASSERT_EQ(static_cast<size_t>(n), c.expected.size());
        EXPECT_EQ(std::u16string(out, n), c.expected);
    }
    else
    {
        EXPECT_EQ(n, 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
        // Without the flag, the illegal sequence becomes U+FFFD instead of passing through as its decoded value.
        const std::u16string lenient = Utf8ToUtf16(c.input);
        EXPECT_NE(lenient.find(u'\xFFFD'), std::u16string::npos);
        EXPECT_EQ(lenient.find(u'/'), std::u16string::npos);
        EXPECT_EQ(lenient.find(u'.'), std::u16string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictUtf8,
    ::testing::Values(DecodeCase{"ascii", "abc", true, u"abc"},
                      DecodeCase{"twoByte", "\xC3\xA9", true, u"\u00E9"},
                      DecodeCase{"threeByte", "\xE2\x82\xAC", true, u"\u20AC"},
                      DecodeCase{"fourByte", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
                      DecodeCase{"overlongSlash", "\xC0\xAF", false, u""},
                      DecodeCase{"overlongDot3", "\xE0\x80\xAE", false, u""},
                      DecodeCase{"overlongSlash4", "\xF0\x80\x80\xAF", false, u""},
                      DecodeCase{"surrogate", "\xED\xA0\x80", false, u""},
                      DecodeCase{"aboveMax", "\xF4\x90\x80\x80", false, u""},
                      DecodeCase{"truncated", "\xE2\x82", false, u""},
                      DecodeCase{"strayContinuation", "\x80", false, u""}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(CodePageConversion, FollowsTheWindowsBufferContract)
{
    // -1 includes the terminator; size 0 asks for the size; a short buffer fails.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
    WCHAR small[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, small, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00E9", -1, nullptr, 0, nullptr, nullptr), 4);
    char narrow[8];
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\U0001F600", 2, narrow, 8, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(narrow, 4), "\xF0\x9F\x98\x80");

    const WCHAR lone[] = {0xD800, u'x'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 2, narrow, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(MultiByteToWideChar(1252 + 1000, 0, "a", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Runs of ASCII between other characters, at either end and alone, keep their place and their bytes.
TEST(Utf16, EncodesAsciiRunsBetweenOtherCharacters)
{
    const WCHAR lone[] = {u'a', 0xDC00, u'b', 0};
    const struct
    {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"plain ascii \x7F", "plain ascii \x7F"},
        {u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
        {u"ab\U0001F600cd\u20AC", "ab\xF0\x9F\x98\x80" "cd\xE2\x82\xAC"},
        {std::u16string(u"x\0y", 3), std::string("x\0y", 3)},
        {lone, "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf16ToUtf8(c.in), c.out);
}

TEST(Utf16, ComparesWithAndWithoutCase)
{
    EXPECT_EQ(lstrlenW(u"abc"), 3u);
    EXPECT_EQ(lstrcmpiW(u"Software\\Felmora", u"SOFTWARE\\felmora"), 0);
    EXPECT_LT(lstrcmpW(u"ABC", u"abc"), 0);
    EXPECT_EQ(lstrcmpiW(u"\u00C9t\u00E9", u"\u00E9T\u00C9"), 0);
    EXPECT_LT(lstrcmpiW(u"ab", u"abc"), 0);
    EXPECT_EQ(_wcsnicmp16(u"HostKeyX", u"hostkeyY", 7), 0);
    WCHAR text[] = u"Stra\u00DFe \u0434";
    CharUpperBuffW(text, 8);
    EXPECT_EQ(std::u16string(text), u"STRA\u00DFE \u0414");
}

TEST(LastError, IsPerThreadAndMapsErrno)
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_EQ(Win32ErrorFromErrno(ENOENT), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Win32ErrorFromErrno(EEXIST, ErrnoContext::Folder), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(Win32ErrorFromErrno(EEXIST), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(Win32ErrorFromErrno(ECONNREFUSED, ErrnoContext::Socket), static_cast<DWORD>(WSAECONNREFUSED));
    EXPECT_EQ(Win32ErrorFromErrno(EPIPE, ErrnoContext::Socket), static_cast<DWORD>(WSAECONNRESET));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
}
}
