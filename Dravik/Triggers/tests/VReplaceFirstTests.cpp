#include "Triggers/VReplaceFirst.h"

#include <gtest/gtest.h>

namespace
{
struct ReplaceCase
{
    const char16_t* text;
    const char16_t* sought;
    const char16_t* replacement;
    bool caseSensitive;
    int start;
    const char16_t* expected;
    int answer;
};

class VReplaceFirstCases : public ::testing::TestWithParam<ReplaceCase>
{
};

TEST_P(VReplaceFirstCases, ReplacesOneOccurrenceAndAnswersTheIndexAfterIt)
{
    const ReplaceCase& c = GetParam();
    VUnicodeString text(c.text);
    EXPECT_EQ(VReplaceFirst(text, c.sought, c.replacement, c.caseSensitive, c.start), c.answer);
    EXPECT_EQ(text, VUnicodeString(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VReplaceFirstCases,
    ::testing::Values(
        // Any letter case, the first occurrence only.
        ReplaceCase{u"C:\\Keys\\%user%\\%USER%", u"%USER%", u"alice", false, 0, u"C:\\Keys\\alice\\%USER%", 13},
        // Case-sensitive search passes over the lower-case code.
        ReplaceCase{u"%user% %USER%", u"%USER%", u"bob", true, 0, u"%user% bob", 10},
        // The start index skips earlier occurrences.
        ReplaceCase{u"%A%%A%", u"%A%", u"x", true, 1, u"%A%x", 4},
        ReplaceCase{u"nothing here", u"%USER%", u"x", false, 0, u"nothing here", -1},
        // A replacement holding the sought text is not searched again by the same call.
        ReplaceCase{u"%U%", u"%U%", u"%U%%U%", true, 0, u"%U%%U%", 6}));
}
