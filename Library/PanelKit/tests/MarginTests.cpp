/*
 * Checks page margins against the area a printer can reach, one at a time and all together, with
 * the messages given on failure. LetterMargins supplies fixed paper figures, so two tests need no
 * printer; the last uses the real class and expects whatever suits the machine.
 */
#include "GuiTest.h"
#include "PanelKit/Margins.h"

#include <QPrinterInfo>

#include <gtest/gtest.h>

namespace
{
// Letter paper whose printer cannot print the outer quarter inch.
class LetterMargins : public VValidateMarginsBase
{
protected:
    bool Initialize(const LOGFONTW*) override { return true; }
    void calcMargins() override
    {
        // The right and bottom values are positions from the paper's left and top edges: 8.5 -
        // 0.25 = 8.25 and 11 - 0.25 = 10.75.
        m_paperWidth = 8.5;
        m_paperHeight = 11;
        m_leftOffset = 0.25;
        m_topOffset = 0.25;
        m_printableRight = 8.25;
        m_printableBottom = 10.75;
    }
};

TEST(Margins, EachMarginStaysInsideThePrintableArea)
{
    struct Case
    {
        VMarginData margins;
        int which;
        bool valid;
        double minimum;
        const char16_t* error;
    };
    // Margins are numbered left, right, top, bottom from 0. Exactly 0.25 passes, and 7 names no
    // margin, so nothing is checked even with zeros.
    const Case cases[] = {
        {{1, 1, 1, 1}, 0, true, -1, u""},
        {{0.25, 0.25, 0.25, 0.25}, 3, true, -1, u""},
        {{0.1, 1, 1, 1}, 0, false, 0.25, u"The minimum left margin is 0.250"},
        {{1, 0.1, 1, 1}, 1, false, 0.25, u"The minimum right margin is 0.250"},
        {{1, 1, 0.2, 1}, 2, false, 0.25, u"The minimum top margin is 0.250"},
        {{1, 1, 1, 0}, 3, false, 0.25, u"The minimum bottom margin is 0.250"},
        {{0, 0, 0, 0}, 7, true, -1, u""},
    };
    for (const Case& c : cases)
    {
        LetterMargins check;
        VMarginData margins = c.margins;
        ASSERT_TRUE(check.Create(margins, nullptr));
        // Still -1 afterwards if the margin was valid, as the minimum is written on failure.
        double minimum = -1;
        EXPECT_EQ(check.ValidateMargin(c.which, minimum), c.valid) << c.which;
        EXPECT_DOUBLE_EQ(minimum, c.minimum) << c.which;
        EXPECT_EQ(check.GetErrorMessage(), VUnicodeString(c.error)) << c.which;
    }
}

TEST(Margins, MarginsTogetherMustLeaveAPage)
{
    LetterMargins check;
    VMarginData fine {1, 1, 1, 1};
    ASSERT_TRUE(check.Create(fine, nullptr));
    EXPECT_EQ(check.validMarginsFinal(), 1);
    EXPECT_EQ(check.GetErrorMessage(), VUnicodeString(u""));

    LetterMargins overlap;
    // Each 5 is allowed alone, but 5 + 5 = 10 exceeds the 8.5 paper width.
    VMarginData wide {5, 5, 1, 1};
    ASSERT_TRUE(overlap.Create(wide, nullptr));
    EXPECT_EQ(overlap.validMarginsFinal(), 0);
    EXPECT_EQ(overlap.GetErrorMessage(), VUnicodeString(u"Margins are either off the page or overlap"));
}

TEST(Margins, TheDefaultPrinterIsAskedForItsPage)
{
    TestApplication();
    VValidateMargins check;
    VMarginData margins {1, 1, 1, 1};
    if (QPrinterInfo::defaultPrinter().isNull())
    {
        EXPECT_FALSE(check.Create(margins, nullptr));
        // The message's text as the table holds it, with its line break.
        EXPECT_EQ(check.GetErrorMessage(), VUnicodeString(u"Cannot get printer defaults.\r\n"));
    }
    else
        EXPECT_TRUE(check.Create(margins, nullptr));
}
}
