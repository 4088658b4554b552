/*
 * Tests a report list whose rows stand for objects owned by someone else: how column widths are
 * worked out, how header clicks sort, and when row objects are handed back. ListOwner is both the
 * dialog that hosts the list and the helper that turns an object into column texts and receives it
 * on release. Clicks in the widget arrive at the dialog as notifications, which it passes on to
 * the list. A test creates the application, opens the owner, inserts columns and then adds rows.
 * The list keeps plain pointers to the rows, so these must outlive the window.
 */
#include "VListCtrl.h"

#include "GuiTest.h"

#include "Mfc/Ddx.h"

#include <QHeaderView>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Repeated as a literal in the template macro below; both have to stay equal.
constexpr UINT kListTemplate = 9301;
constexpr int kList = 9302;

void BuildListDialog(QWidget* window)
{
    // No layout: the test sizes the list.
    CreateListView(window, kList, LVS_REPORT | LVS_SINGLESEL);
}
DRAVIK_DIALOG_TEMPLATE(9301, u"List", WS_CAPTION, BuildListDialog);

// The owner of the rows: each object is a name and a number; it counts the objects handed back.
struct Row
{
    std::u16string name;
    // Shown and sorted as text, so 10 comes before 2.
    int number;
};

class ListOwner : public CDialog, public IListCtrlHelper
{
public:
    // Without the helper the list gets a null owner interface and has nobody to ask for texts or
    // to give objects back to.
    explicit ListOwner(bool withHelper) : CDialog(kListTemplate), list(withHelper ? this : nullptr) {}

    // Adds one text per column, in the order in which the columns are inserted.
    void GetItemColumns(void* object, VArray<VUnicodeString>& texts) override
    {
        const auto* row = static_cast<Row*>(object);
        texts.Add(VUnicodeString(row->name.c_str()));
        texts.Add(VUnicodeString(std::to_string(row->number).c_str()));
    }
    // Records the name and frees nothing, since the rows are local variables of the tests. The
    // object is read here, so it must still be alive when its row goes away.
    void ReleaseItemData(void* object) override
    {
        if (object != nullptr)
            released.push_back(static_cast<Row*>(object)->name);
    }
    // Returning TRUE for a column click ends its handling here, whereas a double click still goes
    // on to the base class. The counter rises only if the list accepts the click as one on an
    // item.
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override
    {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (wParam == kList && header->code == LVN_COLUMNCLICK)
        {
            list.OnColumnClick(header, result);
            return TRUE;
        }
        if (wParam == kList && header->code == NM_DBLCLK && list.OnItemClick(header, result))
            ++opened;
        return CDialog::OnNotify(wParam, lParam, result);
    }
    void DoDataExchange(CDataExchange* exchange) override { DDX_Control(exchange, kList, list); }

    // Makes the window with the list's client area `width` pixels wide.
    void Open(int width)
    {
        ASSERT_TRUE(Create(kListTemplate));
        QTreeWidget* widget = list.List();
        // Keeps the client width independent of how many rows there are.
        widget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The frame takes its width on both sides, so it is added twice to leave exactly the
        // requested client width.
        widget->resize(width + 2 * widget->frameWidth(), 200);
    }
    QStringList Column(int column)
    {
        QStringList texts;
        for (int row = 0; row < list.GetItemCount(); ++row)
            texts << list.GetItemText(row, column).ToQString();
        return texts;
    }

    VListCtrl list;
    std::vector<std::u16string> released;
    int opened = 0;
};

// The fractions are shares of the client width; the second column is right-aligned so that the
// alignment can be checked.
const VListCtrl::RelativeColumn kHalves[] = {{u"Name", 0.5, LVCFMT_LEFT}, {u"Number", 0.5, LVCFMT_RIGHT}};
} // namespace

TEST(VListCtrl, ColumnWidthsComeFromTheClientWidth)
{
    TestApplication();
    ListOwner relative(true);
    // An odd width shows the rounding: half of 401 is 200.5, and both columns get 200.
    relative.Open(401);
    ASSERT_EQ(relative.list.GetClientWidth(), 401);
    relative.list.InsertRelativeColumns(kHalves, 2, false);
    EXPECT_EQ(relative.list.GetColumnWidth(0), 200);
    EXPECT_EQ(relative.list.GetColumnWidth(1), 200);
    EXPECT_EQ(relative.list.List()->headerItem()->textAlignment(1) & Qt::AlignRight, Qt::AlignRight);
    EXPECT_NE(relative.list.GetExtendedStyle() & LVS_EX_FULLROWSELECT, 0u);
    // The window was created without this style, so the control must have added it itself.
    EXPECT_NE(relative.list.GetStyle() & LVS_SHOWSELALWAYS, 0u);

    ListOwner fixed(true);
    const int scrollBar = CListCtrl::GetVerticalScrollBarWidth();
    fixed.Open(400 + scrollBar);
    // The width -1 marks the column that takes what the others leave. The client width less the
    // scroll bar is 400, and 400 - 100 - 50 gives 250 for B.
    const VListCtrl::FixedColumn columns[] = {{u"A", 100, LVCFMT_LEFT}, {u"B", -1, LVCFMT_LEFT}, {u"C", 50, LVCFMT_LEFT}};
    fixed.list.InsertFixedColumns(columns, 3, 0);
    EXPECT_EQ(fixed.list.GetColumnWidth(0), 100);
    EXPECT_EQ(fixed.list.GetColumnWidth(1), 250);
    EXPECT_EQ(fixed.list.GetColumnWidth(2), 50);
    // With the allowance the scroll bar's width is kept free.
    ListOwner less(true);
    less.Open(400 + scrollBar);
    // The flag sets the scroll bar's width aside before the split, so each half is 200 although
    // the client area is wider than 400.
    less.list.InsertRelativeColumns(kHalves, 2, true);
    EXPECT_EQ(less.list.GetColumnWidth(0), 200);

    // Shown, the columns follow the list's width, and none becomes narrower than its heading.
    QTreeWidget* shown = relative.list.List();
    relative.GetWidget()->show();
    shown->resize(601 + 2 * shown->frameWidth(), 200);
    EXPECT_EQ(relative.list.GetColumnWidth(0), 300);
    EXPECT_EQ(relative.list.GetColumnWidth(1), 300);
    // Half of so narrow a list is 10 pixels at most, less than either heading needs, so the
    // minimum width takes over.
    shown->resize(20, 200);
    for (int column = 0; column < 2; ++column)
        EXPECT_GT(relative.list.GetColumnWidth(column),
                  shown->header()->fontMetrics().horizontalAdvance(shown->headerItem()->text(column)));
    shown = fixed.list.List();
    fixed.GetWidget()->show();
    // The extra 100 pixels all go to the flexible column: 500 - 100 - 50 = 350.
    shown->resize(500 + scrollBar + 2 * shown->frameWidth(), 200);
    EXPECT_EQ(fixed.list.GetColumnWidth(0), 100);
    EXPECT_EQ(fixed.list.GetColumnWidth(1), 350);
    EXPECT_EQ(fixed.list.GetColumnWidth(2), 50);
}

TEST(VListCtrl, TheHeaderSortsByTextAndFlipsOnTheSameColumn)
{
    TestApplication();
    ListOwner owner(true);
    owner.Open(300);
    owner.list.InsertRelativeColumns(kHalves, 2, false);
    // Two names differ only in case, and the numbers sort differently as texts than as values.
    Row rows[] = {{u"beta", 2}, {u"Alpha", 10}, {u"gamma", 1}, {u"ALPHA", 3}};
    for (Row& row : rows)
        owner.list.AddItem(&row);
    EXPECT_EQ(owner.Column(0), (QStringList {"beta", "Alpha", "gamma", "ALPHA"}));
    EXPECT_EQ(owner.Column(1), (QStringList {"2", "10", "1", "3"}));

    // No comparison yet: an update keeps the row where it is.
    rows[0].name = u"zeta";
    owner.list.UpdateItem(0);
    EXPECT_EQ(owner.Column(0), (QStringList {"zeta", "Alpha", "gamma", "ALPHA"}));

    owner.list.UseTextSort();
    // Row 2 is gamma in the present order as well as in ascending order, so the selected object is
    // &rows[2] in either case.
    owner.list.SelectItem(2);
    QHeaderView* header = owner.list.List()->header();
    // Clicks a little inside the section, because a press right on a border may grab the resize
    // handle. The position is asked for at each click, so it follows the current column widths.
    const auto clickHeader = [&](int column) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    };
    // Column 0 is already the sort column: its first click sorts descending, the second ascending again.
    clickHeader(0);
    // Only the first two are compared, as the two spellings of alpha may come in either order.
    EXPECT_EQ(owner.Column(0).mid(0, 2), (QStringList {"zeta", "gamma"}));
    clickHeader(0);
    QStringList ascending = owner.Column(0);
    // Names that differ only in case compare equal: their order is the control's.
    EXPECT_EQ(ascending.mid(2), (QStringList {"gamma", "zeta"}));
    EXPECT_EQ(ascending.mid(0, 2).join(',').toLower(), QStringLiteral("alpha,alpha"));
    // The selection stays with its object.
    EXPECT_EQ(owner.list.GetItemData(owner.list.GetNextItem(-1, LVNI_SELECTED)), reinterpret_cast<DWORD_PTR>(&rows[2]));
    // Another column always starts ascending; texts compare as texts.
    clickHeader(1);
    EXPECT_EQ(owner.Column(1), (QStringList {"1", "10", "2", "3"}));
    // Column 0 was last sorted ascending; coming back from another column must not flip it to
    // descending.
    clickHeader(0);
    EXPECT_EQ(owner.Column(0).mid(2), (QStringList {"gamma", "zeta"}));

    // With a comparison set, an update re-sorts.
    rows[2].name = u"aaa";
    // The selected row is still gamma's object. The update fetches its texts again, and "aaa"
    // sorts before "alpha", so it moves to the top.
    owner.list.UpdateItem(owner.list.GetNextItem(-1, LVNI_SELECTED));
    EXPECT_EQ(owner.Column(0).first(), QStringLiteral("aaa"));
    // rows was declared after owner and is therefore destroyed first. Closing the window now hands
    // the objects back while their names can still be read.
    owner.DestroyWindow();
}

TEST(VListCtrl, RowObjectsGoBackToTheOwnerAndADoubleClickSelectsAndOpens)
{
    TestApplication();
    // Declared outside the inner block so that the objects outlive the owner and its window.
    Row rows[] = {{u"one", 1}, {u"two", 2}, {u"three", 3}};
    Row replacement {u"four", 4};
    {
        ListOwner owner(true);
        owner.Open(300);
        owner.list.InsertRelativeColumns(kHalves, 2, false);
        for (Row& row : rows)
            owner.list.AddItem(&row);
        owner.list.DeleteItem(1);
        EXPECT_EQ(owner.released, (std::vector<std::u16string> {u"two"}));
        // Replacing a row's object hands back the old one, just as deleting the row does.
        owner.list.SetItemData(0, reinterpret_cast<DWORD_PTR>(&replacement));
        EXPECT_EQ(owner.released.back(), u"one");

        QTreeWidget* widget = owner.list.List();
        const QRect second = widget->visualItemRect(widget->topLevelItem(1));
        // A double click follows the first click's press, as the user's does.
        QTest::mouseClick(widget->viewport(), Qt::LeftButton, Qt::NoModifier, second.center());
        QTest::mouseDClick(widget->viewport(), Qt::LeftButton, Qt::NoModifier, second.center());
        // Exactly one: the single click before it must not open anything.
        EXPECT_EQ(owner.opened, 1);
        EXPECT_EQ(owner.list.GetNextItem(-1, LVNI_SELECTED), 1);
        EXPECT_EQ(owner.list.GetItemState(1, LVIS_FOCUSED), LVIS_FOCUSED);

        owner.DestroyWindow();
        // Closing the window releases the remaining objects from the top row down: the replacement
        // in row 0, then three.
        EXPECT_EQ(owner.released, (std::vector<std::u16string> {u"two", u"one", u"four", u"three"}));
    }
    // A list without an owner interface hands nothing back.
    ListOwner bare(false);
    bare.Open(300);
    bare.list.InsertRelativeColumns(kHalves, 1, false);
    bare.list.InsertItem(0, u"row");
    // The row carries an object here too, so an empty record at the end shows that neither the
    // deletion nor the closing tried to hand it back.
    bare.list.SetItemData(0, reinterpret_cast<DWORD_PTR>(&rows[0]));
    bare.list.DeleteItem(0);
    bare.DestroyWindow();
    EXPECT_TRUE(bare.released.empty());
}
