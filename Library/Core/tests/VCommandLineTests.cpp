/*
 * Builds command lines word by word with VAppendCommandLineWord and splits them again with
 * CommandLineToArgvW, so the words must survive the round trip whatever quoting was chosen. The
 * second test instead pins the exact quoted text that VQuoteCommandLineWord gives for single
 * words.
 */
#include "Core/VCommandLine.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
std::vector<std::u16string> Split(const VUnicodeString& line)
{
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(line, &count);
    std::vector<std::u16string> result;
    for (int i = 0; i < count; ++i)
        result.emplace_back(words[i]);
    free(words);
    return result;
}

// Whatever the words hold, the Windows splitter gives them back one for one.
TEST(VCommandLine, WordsComeBackWholeFromTheSplitter)
{
    const std::vector<std::vector<std::u16string>> cases = {
        {u"/bin/sh", u"-c", u"echo a; echo b >&2; exit 3"},
        {u"prog", u""},
        {u"prog", u"say \"hi\"", u"a\"b"},
        {u"prog", u"C:\\path with blank\\", u"tail\\\\"},
        {u"prog", u"back\\\"slash", u"\\\\\"", u"tab\there"},
        {u"my program", u"plain", u"C:\\no\\blanks\\"},
    };
    for (const auto& words : cases)
    {
        // Each case needs a fresh line, because VAppendCommandLineWord adds to what the line
        // already holds.
        VUnicodeString line;
        for (const auto& word : words)
            VAppendCommandLineWord(line, VUnicodeString(word.c_str()));
        EXPECT_EQ(Split(line), words) << Utf16ToUtf8(std::u16string(line));
    }
}

TEST(VCommandLine, OnlyWordsThatNeedThemGetQuotes)
{
    EXPECT_EQ(std::u16string(VQuoteCommandLineWord(u"plain")), u"plain");
    // A final backslash alone calls for no quotes. Once a blank forces them, as in "dir with
    // blank\", that backslash is doubled, or it would escape the closing quote.
    EXPECT_EQ(std::u16string(VQuoteCommandLineWord(u"C:\\dir\\")), u"C:\\dir\\");
    EXPECT_EQ(std::u16string(VQuoteCommandLineWord(u"two words")), u"\"two words\"");
    EXPECT_EQ(std::u16string(VQuoteCommandLineWord(u"")), u"\"\"");
    EXPECT_EQ(std::u16string(VQuoteCommandLineWord(u"a\"b")), u"\"a\\\"b\"");
    EXPECT_EQ(std::u16string(VQuoteCommandLineWord(u"dir with blank\\")), u"\"dir with blank\\\\\"");
    EXPECT_EQ(std::u16string(VQuoteCommandLineWord(u"my program", true)), u"\"my program\"");
}
}
