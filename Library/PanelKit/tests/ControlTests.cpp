/*
 * Drives the panel kit's controls in real Qt widgets. All tests but the clipboard one first create
 * dialog 6201, whose template is built here, and then tie a control object to one of its widgets:
 * by SubclassDlgItem, by taking over the placeholder for the check list, or by making a new widget
 * for the line edit. They then send keys and clicks, or call the control directly, and compare the
 * control object with the widget behind it. The global g_changes counts the check list's callbacks
 * and is reset by CheckListFixture.
 */
#include "GuiTest.h"
#include "Mfc/CDialog.h"
#include "PanelKit/Controls.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace
{
constexpr int kPlaceholder = 301;
constexpr int kPassword = 302;
constexpr int kLink = 303;
constexpr int kList = 304;

// Places the widgets by fixed pixels, without a layout, so that the height CheckListFixture later
// gives the placeholder stays as set. The window is the parent of them all and deletes them with
// itself. The ids must be set here, since the tests find the widgets by them.
void BuildControls(QWidget* window)
{
    auto* placeholder = new QWidget(window);
    SetDlgCtrlID(placeholder, kPlaceholder);
    placeholder->setGeometry(10, 10, 200, 100);
    auto* password = new QLineEdit(window);
    SetDlgCtrlID(password, kPassword);
    password->setGeometry(10, 150, 200, 24);
    auto* link = new QLabel(QStringLiteral("Support"), window);
    SetDlgCtrlID(link, kLink);
    link->setGeometry(10, 180, 200, 20);
    CreateListView(window, kList, LVS_REPORT)->setGeometry(220, 10, 150, 120);
}
DRAVIK_DIALOG_TEMPLATE(6201, u"Controls", WS_CAPTION, BuildControls);

// The callback takes no arguments, so its count has to live outside it.
int g_changes = 0;
void Changed()
{
    ++g_changes;
}

// A check list in a placeholder of the given height, with 16-pixel rows (the font is small enough).
struct CheckListFixture
{
    // The order matters: the font and the placeholder's height must be set before Create, since
    // the list takes its row height and its size from them. The two check columns start at x 150
    // and 175.
    explicit CheckListFixture(int height)
    {
        TestApplication();
        dialog.Create(6201);
        QWidget* placeholder = FindDlgItem(dialog.GetWidget(), kPlaceholder);
        QFont font = placeholder->font();
        font.setPixelSize(10);
        dialog.GetWidget()->setFont(font);
        placeholder->setGeometry(10, 10, 200, height);
        // The counter is shared by all tests of the process, so a count left by an earlier test
        // must not reach this one.
        g_changes = 0;
        EXPECT_TRUE(list.Create(0, &dialog, kPlaceholder, Changed));
        list.AddCheckColumn(150);
        list.AddCheckColumn(175);
    }

    // Gives a point three pixels inside a check box, in the list's own coordinates. Row 1, column
    // 0 with nothing scrolled and 16-pixel rows gives (150 + 0 + 3, 16 + 3) = (153, 19). The row
    // must be one of the visible ones.
    QPoint CheckOf(int row, int column)
    {
        return QPoint(150 + 25 * column + 3, (row - list.GetFirstVisibleRow()) * list.GetRowHeight() + 3);
    }

    CDialog dialog;
    // Declared after the dialog, so it is destroyed first, while the dialog still exists.
    VCheckListBox list;
};

TEST(CheckList, KeepsWholeRowsOfItsPlaceholder)
{
    struct Case
    {
        int placeholder;
        int height;
        int rows;
    };
    // The height is cut down to whole rows plus 4 pixels. For 98: (98 - 4) / 16 gives 5 rows, and
    // 5 * 16 + 4 = 84. 100 and 20 fit exactly, with 6 rows and 1.
    for (const Case& c : {Case {100, 100, 6}, Case {98, 84, 5}, Case {20, 20, 1}})
    {
        CheckListFixture fixture(c.placeholder);
        ASSERT_EQ(fixture.list.GetRowHeight(), 16);
        EXPECT_EQ(fixture.list.GetWidget()->height(), c.height) << c.placeholder;
        EXPECT_EQ(fixture.list.GetVisibleRows(), c.rows) << c.placeholder;
        // The list answers to the placeholder's id, so code that looks the control up by id finds
        // the list.
        EXPECT_EQ(GetDlgCtrlID(fixture.list.GetWidget()), kPlaceholder);
        EXPECT_EQ(fixture.list.GetCheckWidth(), 14);
    }
}

TEST(CheckList, RadioStyleReadOnlyAndClicks)
{
    CheckListFixture fixture(100);
    VCheckListBox& list = fixture.list;
    list.AddItem(u"password");
    list.AddItem(u"publickey");
    list.SetCheckState(0, 0, 1);
    // Radio style is on without being asked for: the fixture never sets it.
    list.SetCheckState(0, 1, 1);
    EXPECT_EQ(list.GetCheckState(0, 0), 0) << "radio style clears the other column";
    list.SetRadioStyle(false);
    list.SetCheckState(0, 0, 1);
    EXPECT_EQ(list.GetCheckState(0, 1), 1);
    list.SetCheckState(0, 0, 0);
    EXPECT_EQ(list.GetCheckState(0, 1), 1) << "unchecking touches nothing else";
    // With two rows and two columns, index 2 is the first one out of range for either.
    EXPECT_THROW(list.SetCheckState(2, 0, 1), VArray<int>::OutOfRange);
    EXPECT_THROW(list.GetCheckState(0, 2), VArray<int>::OutOfRange);

    // The release of the button toggles; a read-only list ignores it and calls nobody.
    QTest::mouseClick(list.GetWidget(), Qt::LeftButton, Qt::NoModifier, fixture.CheckOf(1, 0));
    EXPECT_EQ(list.GetCheckState(1, 0), 1);
    // One click, one call: the SetCheckState calls above changed states without reporting it.
    EXPECT_EQ(g_changes, 1);
    // y 20 lies in row 1, but x 60 is left of the first check column at 150.
    QTest::mouseClick(list.GetWidget(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 20));
    EXPECT_EQ(g_changes, 1) << "text, not a box";
    list.SetReadOnly(true);
    QTest::mouseClick(list.GetWidget(), Qt::LeftButton, Qt::NoModifier, fixture.CheckOf(1, 0));
    EXPECT_EQ(list.GetCheckState(1, 0), 1);
    EXPECT_EQ(g_changes, 1);
    // 40 / 16 is row 2, and the list has only rows 0 and 1.
    EXPECT_EQ(list.HitTestItem(QPoint(5, 40)), -1);
}

TEST(CheckList, ScrollsByLineAndPage)
{
    // 68 = 4 * 16 + 4, so exactly four rows are visible.
    CheckListFixture fixture(68);
    VCheckListBox& list = fixture.list;
    ASSERT_EQ(list.GetVisibleRows(), 4);
    for (int i = 0; i < 4; ++i)
        list.AddItem(u"row");
    // The dialog is never shown, so isVisible would be false in any case; isVisibleTo tells
    // whether the bar would show along with the list.
    EXPECT_FALSE(list.GetScrollBar()->isVisibleTo(list.GetWidget()));
    list.AddItem(u"fifth");
    EXPECT_TRUE(list.GetScrollBar()->isVisibleTo(list.GetWidget()));
    // The highest first row is the row count less the visible rows: 5 - 4 = 1. With the ten rows
    // below it becomes 6.
    EXPECT_EQ(list.GetScrollBar()->maximum(), 1);
    for (int i = 5; i < 10; ++i)
        list.AddItem(u"row");
    struct Step
    {
        UINT code;
        int from;
        int to;
    };
    // Code 1 moves one row, codes 2 and 3 move three, which is a page less one row, 6 and 7 go to
    // the start and the end, and 4 goes to the given row. The result stays within 0 to 6: code 3
    // from 5 would reach 8 and stops at 6, code 2 from 2 stops at 0.
    const Step steps[] = {{3, 5, 6}, {3, 6, 6}, {2, 6, 3}, {2, 2, 0}, {2, 0, 0}, {0, 0, 0},
                          {1, 5, 6}, {1, 6, 6}, {7, 0, 6}, {6, 6, 0}, {4, 0, 3}};
    for (const Step& step : steps)
    {
        // Code 4 sets the starting row of the step.
        list.OnVScroll(4, step.from);
        // Only code 4 is given a position; the others get 0 and must work from the current row.
        list.OnVScroll(step.code, 0 + (step.code == 4 ? step.to : 0));
        EXPECT_EQ(list.GetFirstVisibleRow(), step.to) << step.code << " from " << step.from;
        EXPECT_EQ(list.GetScrollBar()->value(), step.to);
    }
}

TEST(PasswordEdit, TypesControlCharactersAndIsWipedWithItsDialog)
{
    TestApplication();
    // On the heap, so that the dialog can be destroyed and deleted while the password control
    // still exists.
    auto* dialog = new CDialog(6201);
    dialog->Create(6201);
    VPasswordEdit password;
    ASSERT_TRUE(password.SubclassDlgItem(kPassword, dialog));
    auto* edit = Control<QLineEdit>(dialog->GetWidget(), kPassword);
    edit->setText(QStringLiteral("abcd"));
    // Selects "bc": two characters from position 1.
    edit->setSelection(1, 2);
    // Ctrl+A must not select all as it does in a plain Qt field. It types character 1 over the
    // selection, and the cursor ends behind it, at 2.
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QString::fromUtf16(u"a\u0001d"));
    EXPECT_EQ(edit->cursorPosition(), 2);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->text(), QStringLiteral("ad"));
    // A letter gives its place in the alphabet, so M is 13, or 0x0D.
    QTest::keyClick(edit, Qt::Key_M, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QString::fromUtf16(u"a\u000Dd"));
    // The five beyond Ctrl+Z too.
    edit->setText(QString());
    for (const Qt::Key key : {Qt::Key_BracketLeft, Qt::Key_Backslash, Qt::Key_BracketRight, Qt::Key_AsciiCircum,
                              Qt::Key_Underscore})
        QTest::keyClick(edit, key, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QString::fromUtf16(u"\u001B\u001C\u001D\u001E\u001F"));
    edit->setText(QStringLiteral("xyz"));

    QString wiped;
    // The field may be gone after DestroyWindow, so its last text is caught by the signal.
    QObject::connect(edit, &QLineEdit::textChanged, [&wiped](const QString& text) { wiped = text; });
    dialog->DestroyWindow();
    // Each of the three characters was overwritten before the field went away.
    EXPECT_EQ(wiped, QStringLiteral("***"));
    delete dialog;
}

// Opened addresses land in a text browser (its setSource slot) in place of the desktop's browser.
struct OpenedAddresses
{
    OpenedAddresses() { QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "setSource"); }
    // Runs before the browser member is destroyed, so Qt is never left with a handler that is
    // gone.
    ~OpenedAddresses() { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    QTextBrowser browser;
};

TEST(StaticURL, ClickOpensTheAddressAndTheMenuCopiesIt)
{
    TestApplication();
    CDialog dialog(6201);
    dialog.Create(6201);
    dialog.GetWidget()->show();
    OpenedAddresses opened;
    // The address is given apart from the label's text, which is only "Support".
    VStaticURL link(u"https://support.example.test/feedback");
    ASSERT_TRUE(link.SubclassDlgItem(kLink, &dialog));
    QWidget* label = link.GetWidget();
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 238));
    EXPECT_EQ(label->cursor().shape(), Qt::PointingHandCursor);

    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(opened.browser.source(), QUrl(QStringLiteral("https://support.example.test/feedback")));

    // The context menu: "&Open" is its default item; "Copy Shor&tcut" puts the address on the clipboard.
    QStringList items;
    bool openIsDefault = false;
    // OnContextMenu is expected to return only when the menu has closed, so the code that reads
    // the menu and picks an item is set up beforehand.
    WhenRunning([&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions())
            items << action->text();
        openIsDefault = menu->defaultAction() != nullptr && menu->defaultAction()->text() == QStringLiteral("&Open");
        // T is the marked letter of "Copy Shor&tcut", so the key picks that item and closes the
        // menu.
        QTest::keyClick(menu, Qt::Key_T);
    });
    // Emptied first, so the address found later can only come from the menu.
    QGuiApplication::clipboard()->clear();
    link.OnContextMenu(label->mapToGlobal(QPoint(5, 5)));
    // The empty text in the middle is the separator.
    EXPECT_EQ(items, (QStringList {QStringLiteral("&Open"), QString(), QStringLiteral("Copy Shor&tcut")}));
    EXPECT_TRUE(openIsDefault);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://support.example.test/feedback"));
}

TEST(StaticURL, ClipboardTakesAnyTextButNull)
{
    TestApplication();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // Null is refused and leaves the old text in place, while an empty string counts as text and
    // replaces it.
    EXPECT_EQ(CopyStringToClipboard(nullptr), FALSE);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    EXPECT_EQ(CopyStringToClipboard(u""), TRUE);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
    EXPECT_EQ(CopyStringToClipboard(u"ssh2://host:22"), TRUE);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("ssh2://host:22"));
}

TEST(LineEdit, CueTextIsShownButNeverItsTextAndTheButtonClears)
{
    TestApplication();
    CDialog dialog(6201);
    dialog.Create(6201);
    dialog.GetWidget()->show();
    VLineEdit search;
    // 310 is not in the template: Create makes a new field instead of taking over one.
    ASSERT_TRUE(search.Create(&dialog, 310));
    search.OnInitControl(u"Search");
    auto* edit = Control<QLineEdit>(dialog.GetWidget(), 310);
    ASSERT_EQ(edit, search.GetWidget());
    EXPECT_EQ(edit->placeholderText(), QStringLiteral("Search"));
    EXPECT_TRUE(search.GetWindowText().IsEmpty());
    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("host"));
    EXPECT_EQ(search.GetWindowText(), CStringW(u"host"));

    // The button has no id, so it is found by its tool tip.
    QAction* clear = nullptr;
    for (QAction* action : edit->actions())
        if (action->toolTip() == QStringLiteral("Clear (Esc)"))
            clear = action;
    ASSERT_NE(clear, nullptr);
    clear->trigger();
    EXPECT_TRUE(search.GetWindowText().IsEmpty());
    EXPECT_EQ(edit->placeholderText(), QStringLiteral("Search"));
}

TEST(ListBox, OneColumnAsWideAsItsWidestText)
{
    TestApplication();
    CDialog dialog(6201);
    dialog.Create(6201);
    dialog.GetWidget()->show();
    VListBox list;
    ASSERT_TRUE(list.SubclassDlgItem(kList, &dialog));
    list.Init();
    QTreeWidget* tree = list.List();
    EXPECT_TRUE(tree->isHeaderHidden());
    EXPECT_EQ(tree->headerItem()->text(0), QStringLiteral("Hidden Column"));
    // Before any text is added, Init gives the column a fixed width. From the first string on, it
    // is the widest text plus 10 pixels.
    EXPECT_EQ(list.GetColumnWidth(0), 150);
    EXPECT_EQ(list.GetCurSel(), -1);

    const QFontMetrics metrics = tree->fontMetrics();
    list.AddString(u"ssh");
    list.AddString(u"a much longer line of text");
    list.AddString(u"middle line");
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.GetColumnWidth(0), metrics.horizontalAdvance(QStringLiteral("a much longer line of text")) + 10);
    // Removing the widest row must shrink the column again, and the row behind it moves up to
    // index 1.
    ASSERT_TRUE(list.DeleteString(1));
    EXPECT_EQ(list.GetColumnWidth(0), metrics.horizontalAdvance(QStringLiteral("middle line")) + 10)
        << "the next widest";
    EXPECT_EQ(list.GetText(1), CStringW(u"middle line"));

    list.SetCurSel(1);
    EXPECT_EQ(list.GetCurSel(), 1);
    EXPECT_EQ(list.GetItemState(1, LVIS_FOCUSED), LVIS_FOCUSED);
    // A start of -1 searches from the first row, and case does not count.
    EXPECT_EQ(list.FindStringExact(-1, u"MIDDLE LINE"), 1);
    // Row 1 is the last one, and the search does not wrap round to it.
    EXPECT_EQ(list.FindStringExact(1, u"middle line"), -1) << "the search starts after the start row";
    EXPECT_EQ(list.FindStringExact(-1, u"middle"), -1) << "whole texts only";
    while (list.GetCount() > 0)
        list.DeleteString(0);
    // With no text left, only the 10 extra pixels remain.
    EXPECT_EQ(list.GetColumnWidth(0), 10);
}
}
