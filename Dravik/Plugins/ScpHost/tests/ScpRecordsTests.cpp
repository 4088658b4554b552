// The text side of scp that needs no channel: the words of a command line and the records a client sends.

#include "ScpRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Words = std::vector<std::string>;

TEST(ScpCommandLine, WordsQuotesAndSeparators)
{
    const struct
    {
        std::string text;
        Words words;
    } cases[] = {
        {"", {}},
        {"scp -t .", {"scp", "-t", "."}},
        {"scp\t-f\tname", {"scp", "-f", "name"}},
        // Quotes group, may open and close inside a word, and never reach it.
        {"scp -t 'a b'", {"scp", "-t", "a b"}},
        {"scp -f a' b'c", {"scp", "-f", "a bc"}},
        {"scp -f \"it's\"", {"scp", "-f", "it's"}},
        {"scp -f 'unclosed name", {"scp", "-f", "unclosed name"}},
        // Two separators give an empty word; one at the end an empty last word.
        {"scp -t  x", {"scp", "-t", "", "x"}},
        {"scp -t x ", {"scp", "-t", "x", ""}},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(SplitScpCommandLine(entry.text), entry.words) << entry.text;
}

TEST(ScpRecords, FileAndDirectoryHeaders)
{
    ScpHeader header;
    ASSERT_TRUE(ParseScpHeader("C0644 3 a.txt", header));
    EXPECT_EQ(header.kind, 'C');
    EXPECT_EQ(header.mode, 0644u);
    EXPECT_EQ(header.size, 3u);
    EXPECT_EQ(header.name, "a.txt");
    // Blanks after the mode are skipped; a second blank after the size starts the name.
    ASSERT_TRUE(ParseScpHeader("C0600   18446744073709551615  lead", header));
    EXPECT_EQ(header.size, 18446744073709551615u);
    EXPECT_EQ(header.name, " lead");
    ASSERT_TRUE(ParseScpHeader("D0755 0 sub dir", header));
    EXPECT_EQ(header.kind, 'D');
    EXPECT_EQ(header.name, "sub dir");

    for (const std::string& line : std::vector<std::string>{"C0644 18446744073709551616 big", "C0644 3", "C0644 3 ", "C0644 3x name", "Cmode 3 a",
                                   "E0644 3 a", "C0644 1 .", "C0644 1 ..", "C0644 1 a/b", "C0644 1 a\\b",
                                   std::string("C0644 1 a\0b", 11)})
        EXPECT_FALSE(ParseScpHeader(line, header)) << line;
}

TEST(ScpRecords, TimesNeedAllFourNumbers)
{
    DWORD modified = 0, accessed = 0;
    ASSERT_TRUE(ParseScpTimes("T1000000000 0 1000001000 0", modified, accessed));
    EXPECT_EQ(modified, 1000000000u);
    EXPECT_EQ(accessed, 1000001000u);
    EXPECT_FALSE(ParseScpTimes("T1 2 3", modified, accessed));
    EXPECT_FALSE(ParseScpTimes("Tx 0 1 0", modified, accessed));
}
