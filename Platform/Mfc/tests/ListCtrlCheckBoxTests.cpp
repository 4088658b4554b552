// A list with check boxes tells its owner of each changed box, whether the user or the program changed it, and
// of nothing else that changes a row; Delete pressed in a list reaches the owner as a key notification.
#include "GuiTest.h"
#include "Mfc/CDialog.h"
#include "Mfc/CListCtrl.h"

#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
constexpr int kRowList = 1201;
constexpr UINT kListTemplate = 912;

void BuildRows(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(CreateListView(window, kRowList, LVS_REPORT));
}
// The number must equal kListTemplate, which the dialog's constructor uses to find this template.
DRAVIK_DIALOG_TEMPLATE(912, u"Rows", WS_CAPTION, BuildRows);

// Keeps a text line for each key press and each changed check box, in the order of arrival, so
// that a test can compare the whole sequence at once.
class RowsDialog : public CDialog
{
public:
    RowsDialog() : CDialog(kListTemplate) {}

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        list.SubclassDlgItem(kRowList, this);
        list.InsertColumn(0, u"Name");
        list.InsertItem(0, u"before");
        // Set between the two insertions on purpose: row 0 has to gain its box afterwards, while
        // row 1 is made with one.
        list.SetExtendedStyle(LVS_EX_CHECKBOXES);
        list.InsertItem(1, u"after");
        return TRUE;
    }
    BOOL OnNotify(WPARAM, LPARAM lParam, LRESULT*) override
    {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->code == LVN_KEYDOWN)
            events.push_back("key " + std::to_string(reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey));
        // The cast comes before the code is known, so the fields may be read only after the
        // LVN_ITEMCHANGED test below has passed.
        const auto* change = reinterpret_cast<const NMLISTVIEW*>(lParam);
        // The state image index sits in bits 12 to 15: 1 is a cleared box, 2 a checked one.
        // Checking a box turns 0x1000 into 0x2000; the two differ under the mask, and shifting by
        // 12 gives "1->2". A change that leaves these bits alone, such as a new text, records
        // nothing.
        if (header->code == LVN_ITEMCHANGED && ((change->uOldState ^ change->uNewState) & LVIS_STATEIMAGEMASK) != 0)
            events.push_back("row " + std::to_string(change->iItem) + " image " +
                             std::to_string((change->uOldState & LVIS_STATEIMAGEMASK) >> 12) + "->" +
                             std::to_string((change->uNewState & LVIS_STATEIMAGEMASK) >> 12));
        return TRUE;
    }

    CListCtrl list;
    std::vector<std::string> events;
};
}

TEST(ListCtrlCheckBoxes, EveryChangedBoxIsReportedOnceAndOtherChangesNever)
{
    RowsDialog dialog;
    // Scheduled before DoModal, which blocks until the step calls EndDialog; the step therefore
    // works on a live window, and the dialog it captures by reference is still in scope.
    WhenRunning([&] {
        QTreeWidget* widget = dialog.list.List();
        // Rows made before the style get their box too; both start cleared, unreported.
        EXPECT_FALSE(dialog.list.GetCheck(0));
        EXPECT_FALSE(dialog.list.GetCheck(1));
        EXPECT_TRUE(widget->topLevelItem(0)->flags() & Qt::ItemIsUserCheckable);

        // What a click on the box does.
        widget->model()->setData(widget->model()->index(1, 0), Qt::Checked, Qt::CheckStateRole);
        EXPECT_TRUE(dialog.list.GetCheck(1));
        dialog.list.SetCheck(0, TRUE);
        // The box is already checked, so this second call must add no event.
        dialog.list.SetCheck(0, TRUE);
        dialog.list.SetItemText(0, 0, u"renamed");
        dialog.list.SetItemData(0, 7);
        dialog.list.SetCheck(1, FALSE);
        // Five calls on the boxes' rows and the click leave three events: the repeated check, the
        // new text and the new item data are absent.
        EXPECT_EQ(dialog.events,
                  (std::vector<std::string> {"row 1 image 1->2", "row 0 image 1->2", "row 1 image 2->1"}));

        dialog.events.clear();
        widget->setFocus();
        QTest::keyClick(widget, Qt::Key_Delete);
        QTest::keyClick(widget, Qt::Key_A);
        // 46 is the virtual key code of Delete. The A key leaves no event.
        EXPECT_EQ(dialog.events, (std::vector<std::string> {"key 46"}));
        dialog.EndDialog(IDOK);
    });
    dialog.DoModal();
}

TEST(ListCtrlCheckBoxes, AListWithoutTheStyleHasNoBoxes)
{
    RowsDialog dialog;
    WhenRunning([&] {
        // Takes away the style that OnInitDialog set, so the row inserted next must come without a
        // box, and SetCheck on it must fail.
        dialog.list.SetExtendedStyle(0);
        const int row = dialog.list.InsertItem(2, u"plain");
        EXPECT_FALSE(dialog.list.SetCheck(row, TRUE));
        EXPECT_FALSE(dialog.list.GetCheck(row));
        EXPECT_FALSE(dialog.list.List()->topLevelItem(row)->flags() & Qt::ItemIsUserCheckable);
        dialog.EndDialog(IDOK);
    });
    dialog.DoModal();
}
