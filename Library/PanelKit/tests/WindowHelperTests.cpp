/*
 * Checks the window helpers on live Qt widgets and plain values: refitting a dialog to its text,
 * rectangles and their text form, menu search, screen rectangles and read-only codes. Two tests
 * create dialog 6501, whose controls BuildMessage makes and numbers so that they can be found by
 * ID. Expected sizes come from the font and the screen at run time, so they hold on machines with
 * other fonts and resolutions.
 */
#include "GuiTest.h"
#include "PanelKit/VDialog.h"
#include "PanelKit/WindowHelpers.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

namespace
{
constexpr int kMessage = 501;
constexpr int kButton = 502;

// The tests rely on these distances: the message ends at 70, the button starts 10 below it at 80,
// and 60 of the window's 120 units of height lie outside the message.
void BuildMessage(QWidget* window)
{
    auto* message = new QLabel(window);
    // Without wrapping, a long text would stay on one line and give the control no reason to grow.
    message->setWordWrap(true);
    SetDlgCtrlID(message, kMessage);
    message->setGeometry(10, 10, 200, 60);
    auto* button = new QPushButton(QStringLiteral("OK"), window);
    SetDlgCtrlID(button, kButton);
    button->setGeometry(10, 80, 80, 24);
    window->resize(220, 120);
}
DRAVIK_DIALOG_TEMPLATE(6501, u"Message", WS_CAPTION, BuildMessage);

TEST(WindowHelpers, ResizeElementsFitsTheStaticAndMovesWhatIsBelow)
{
    TestApplication();
    VDialog dialog(6501, nullptr, true, nullptr);
    ASSERT_TRUE(dialog.Create());
    QWidget* window = dialog.GetWidget();
    QWidget* message = FindDlgItem(window, kMessage);
    QWidget* button = FindDlgItem(window, kButton);
    VArray<int> below(0);
    below.Add(kButton);
    const int line = message->fontMetrics().height();

    const VUnicodeString shortText(u"Done.");
    dialog.ResizeElements(kMessage, below, shortText);
    // Negative when a line is lower than 60. With a line of 16 it is -44: the button moves from 80
    // to 36 and the window shrinks from 120 to 76.
    const int delta = line - 60;
    EXPECT_EQ(message->geometry(), QRect(10, 10, 200, line)) << "one line: the control shrinks";
    EXPECT_EQ(button->geometry(), QRect(10, 80 + delta, 80, 24));
    EXPECT_EQ(window->size(), QSize(220, 120 + delta));

    VUnicodeString longText;
    for (int i = 0; i < 40; ++i)
        longText += u"word ";
    // Starts from the shrunken layout, so it also shows that repeated calls keep the distances. A
    // message 160 high puts the button at 180 and makes the window 220 high.
    dialog.ResizeElements(kMessage, below, longText);
    EXPECT_GT(message->height(), 3 * line) << "many lines: the control grows";
    EXPECT_EQ(button->y(), 10 + message->height() + 10);
    EXPECT_EQ(window->height(), message->height() + 60);
}

TEST(WindowHelpers, RectanglesRoundTripThroughTheirText)
{
    const VRect rect(-10, 20, 300, 400);
    // The text runs bottom, right, top, left, the reverse of the constructor's order.
    EXPECT_EQ(rect.ToString(), VUnicodeString(u"400, 300, 20, -10"));
    const VRect back(rect.ToString());
    EXPECT_EQ(back.ToCRect(), rect.ToCRect());
    // 7 is the bottom, "x" has no number and gives 0 for the right, -3 is the top and 4 the left;
    // the fifth part is ignored. Fewer than four parts throw.
    EXPECT_EQ(VRect(u" 7px,x, -3 ,4,99").ToCRect(), CRect(4, -3, 0, 7)) << "numbers read from each part's start";
    EXPECT_THROW(VRect(u"1,2,3"), VArray<VUnicodeString>::OutOfRange);

    VRect reversed(50, 60, 10, 20);
    reversed.NormalizeRect();
    EXPECT_EQ(reversed.ToCRect(), CRect(10, 20, 50, 60));
    EXPECT_EQ(reversed.Width(), 40);

    // Left and top are cut toward zero, so -1.5 gives -1 and not -2; right and bottom are rounded
    // up, so 10.2 gives 11 and 3.0 stays 3.
    EXPECT_EQ(VRectF(0.5, 0.5, 10.2, 20.7).ToCRect(), CRect(0, 0, 11, 21));
    EXPECT_EQ(VRectF(-0.5, -1.5, -0.2, 3.0).ToCRect(), CRect(0, -1, 0, 3));
    VRectF flipped(5.5, 8.0, 1.0, 2.0);
    flipped.NormalizeRect();
    EXPECT_EQ(flipped.Left(), 1.0);
    EXPECT_EQ(flipped.Bottom(), 8.0);
}

TEST(WindowHelpers, MenusAreFoundByTheirLabelAsStored)
{
    TestApplication();
    QMenu bar;
    bar.addAction(QStringLiteral("&Open"));
    QMenu* file = bar.addMenu(QStringLiteral("&File"));
    QMenu* recent = file->addMenu(QStringLiteral("&Recent"));
    QMenu* edit = bar.addMenu(QStringLiteral("&Edit"));
    EXPECT_EQ(FindMenu(&bar, u"&edit"), edit);
    EXPECT_EQ(FindMenu(&bar, u"&EDIT"), edit);
    // The ampersand is part of the label that is compared; only case is ignored.
    EXPECT_EQ(FindMenu(&bar, u"Edit"), nullptr);
    EXPECT_EQ(FindMenu(&bar, u"&Recent"), recent) << "depth first, below File";
    EXPECT_EQ(FindMenu(&bar, u"&Open"), nullptr) << "an item without a sub-menu";
}

TEST(WindowHelpers, ScreensOfWindowsAndSavedPlaces)
{
    TestApplication();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    VDialog dialog(6501, nullptr, true, nullptr);
    ASSERT_TRUE(dialog.Create());
    dialog.GetWidget()->move(30, 40);
    dialog.GetWidget()->show();
    const QRect whole = screen->geometry();
    CRect rect;
    GetMonitorRect(dialog.GetSafeHwnd(), rect, false);
    // QRect's right and bottom are the last pixel inside, CRect's the first one outside, hence the
    // 1 added: a screen 1920 wide from 0 has right() 1919 and ends at 1920.
    EXPECT_EQ(rect, CRect(whole.left(), whole.top(), whole.right() + 1, whole.bottom() + 1));
    const QRect work = screen->availableGeometry();
    GetMonitorRect(dialog.GetSafeHwnd(), rect, true);
    EXPECT_EQ(rect, CRect(work.left(), work.top(), work.right() + 1, work.bottom() + 1));
    GetMonitorRect(nullptr, rect, false);
    EXPECT_EQ(rect.Width(), whole.width()) << "no window: the primary screen";

    EXPECT_EQ(NegativeCoordinatesAreValid(), whole.left() < 0 || whole.top() < 0);
    EXPECT_FALSE(WindowNeedsRepositioning(VRectF(10.5, 10.5, 200, 100)));
    EXPECT_FALSE(WindowNeedsRepositioning(VRectF(-100, -100, 0.5, 0.5))) << "a corner still on the screen";
    EXPECT_TRUE(WindowNeedsRepositioning(VRectF(-5000, -5000, -4000, -4000)));
    // Starts at the first column past the work area, so not one pixel overlaps it.
    EXPECT_TRUE(WindowNeedsRepositioning(VRectF(work.right() + 1, 0, work.right() + 300, 100)));
}

TEST(WindowHelpers, ReadOnlyCodes)
{
    // Runs one code past either end of the accepted range: 1 and 2 satisfy both checks, 3 and 4
    // only the second, 0 and 5 neither.
    for (int code = 0; code <= 5; ++code)
    {
        EXPECT_EQ(VIsReadOnly(code), code == 1 || code == 2) << code;
        EXPECT_EQ(VIsReadOnlyOrTemplate(code), code >= 1 && code <= 4) << code;
    }
}
}
