#include "Utf8Joiner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// The text passed on when the bytes arrive in the pieces given by the cuts (offsets into the bytes).
std::string Joined(const std::string& bytes, const std::vector<size_t>& cuts)
{
    Platform::Utf8Joiner joiner;
    std::string passed;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i)
    {
        const size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        passed += joiner.Take(bytes.data() + from, to - from);
        from = to;
    }
    return passed;
}

// Characters of two, three and four bytes among plain text come whole however the reads split them: in two pieces
// at every byte boundary, and byte by byte.
TEST(Utf8Joiner, CharactersSplitBetweenReadsArriveWhole)
{
    const std::string text = "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80!";
    for (size_t cut = 0; cut <= text.size(); ++cut)
        EXPECT_EQ(Joined(text, {cut}), text) << "cut at " << cut;
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < text.size(); ++cut)
        everyByte.push_back(cut);
    EXPECT_EQ(Joined(text, everyByte), text);
}

// A byte that belongs to no character stands as one replacement character where it stood, once for each broken
// piece, whole or split; nothing is held back once the piece is known to be broken.
TEST(Utf8Joiner, BrokenCharactersBecomeOneReplacementEach)
{
    const std::string r = "\xEF\xBF\xBD";
    const struct
    {
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"caf\xE9!", "caf" + r + "!"},                   // a Latin-1 byte: a lead byte whose character breaks off
        {"\xC3" "A", r + "A"},                           // a two-byte character cut short by plain text
        {"\xE6\x97" "A", r + "A"},                       // a three-byte character cut short: one piece
        {"a\x80\xBF" "b", "a" + r + r + "b"},            // stray continuation bytes
        {"\xC0\xAF\xFF", r + r + r},                     // an overlong form's lead, its continuation, a byte never used
        {"\xED\xA0\x80", r + r + r},                     // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},             // beyond U+10FFFF
        {"\xC3\r\n", r + "\r\n"},                        // a control ends the character as text does
    };
    for (const auto& c : cases)
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
            EXPECT_EQ(Joined(c.bytes, {cut}), c.shown) << "cut at " << cut << " of " << c.shown;
}

// A character's first bytes wait for the rest and show nothing until it comes.
TEST(Utf8Joiner, AnIncompleteCharacterWaitsForItsRest)
{
    Platform::Utf8Joiner joiner;
    EXPECT_EQ(joiner.Take("ab\xE6\x97", 4), "ab");
    EXPECT_EQ(joiner.Take("", 0), "");
    EXPECT_EQ(joiner.Take("\xA5" "c", 2), "\xE6\x97\xA5" "c");
}
}
