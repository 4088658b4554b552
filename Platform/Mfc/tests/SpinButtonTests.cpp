// The up-down control steps its buddy edit's number within its range; each step reaches the dialog as an edit
// change.
#include "GuiTest.h"
#include "Mfc/CDialog.h"
#include "Mfc/CSpinButtonCtrl.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace
{
constexpr int kCountEdit = 1101;
constexpr int kCountSpin = 1102;
constexpr UINT kSpinTemplate = 911;

void BuildCounter(QWidget* window)
{
    auto* layout = new QHBoxLayout(window);
    auto* edit = new QLineEdit(window);
    SetDlgCtrlID(edit, kCountEdit);
    layout->addWidget(edit);
    // The spin control gets the edit as its buddy here; the dialog class never links the two
    // itself.
    QWidget* spin = CSpinButtonCtrl::CreateSpinButton(window, edit);
    SetDlgCtrlID(spin, kCountSpin);
    layout->addWidget(spin);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), window);
    SetDlgCtrlID(cancel, IDCANCEL);
    layout->addWidget(cancel);
}
// The number must equal kSpinTemplate, which the dialog's constructor uses.
DRAVIK_DIALOG_TEMPLATE(911, u"Counter", WS_CAPTION, BuildCounter);

class CounterDialog : public CDialog
{
public:
    CounterDialog() : CDialog(kSpinTemplate) {}

    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        // The control exists only once the window has been built from the template, so it is
        // attached here and not in the constructor.
        spin.Attach(FindDlgItem(GetWidget(), kCountSpin));
        return TRUE;
    }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override
    {
        // The low word of wParam holds the control's id, the high word the notification code.
        if (LOWORD(wParam) == kCountEdit && HIWORD(wParam) == EN_CHANGE)
            ++changes;
        // Passed on in every case, so that the base class still handles the Cancel button that
        // ends the test.
        return CDialog::OnCommand(wParam, lParam);
    }

    CSpinButtonCtrl spin;
    int changes = 0;
};
}

TEST(SpinButton, StepsTheBuddysNumberWithinItsRange)
{
    CounterDialog dialog;
    WhenRunning([&] {
        QWidget* window = dialog.GetWidget();
        auto* edit = Control<QLineEdit>(window, kCountEdit);
        auto* up = window->findChild<QToolButton*>(QStringLiteral("up"));
        auto* down = window->findChild<QToolButton*>(QStringLiteral("down"));
        ASSERT_TRUE(edit != nullptr && up != nullptr && down != nullptr);
        // The bounds are given in reverse; the control must order them and report 2 to 5.
        dialog.spin.SetRange32(5, 2);
        int lower = 0;
        int upper = 0;
        dialog.spin.GetRange32(lower, upper);
        EXPECT_EQ(lower, 2);
        EXPECT_EQ(upper, 5);

        edit->setText(QStringLiteral("4"));
        QTest::mouseClick(up, Qt::LeftButton);
        EXPECT_EQ(edit->text(), QStringLiteral("5"));
        // At the top of the range nothing moves and nothing is reported.
        QTest::mouseClick(up, Qt::LeftButton);
        EXPECT_EQ(edit->text(), QStringLiteral("5"));
        // Only the step from 4 to 5 counts. Setting the text from the program reports no change,
        // and neither does the click at the top.
        EXPECT_EQ(dialog.changes, 1);
        // The Down key pressed in the edit steps the number just as the down button does.
        QTest::keyClick(edit, Qt::Key_Down);
        EXPECT_EQ(edit->text(), QStringLiteral("4"));
        EXPECT_EQ(dialog.spin.GetPos32(), 4);
        // A text that is no number starts from the lower end; a number beyond the range is brought into it.
        edit->setText(QStringLiteral("x"));
        // Reading the position treats "x" as 2, the lower end, so the next step up gives 3.
        EXPECT_EQ(dialog.spin.GetPos32(), 2);
        QTest::mouseClick(up, Qt::LeftButton);
        EXPECT_EQ(edit->text(), QStringLiteral("3"));
        edit->setText(QStringLiteral("900"));
        QTest::mouseClick(down, Qt::LeftButton);
        // From 900, one step down lands on the upper end, 5, and not on 4.
        EXPECT_EQ(edit->text(), QStringLiteral("5"));
        // A disabled edit is not stepped.
        edit->setEnabled(false);
        QTest::mouseClick(down, Qt::LeftButton);
        EXPECT_EQ(edit->text(), QStringLiteral("5"));
        // The four changes are the steps to 5, to 4, to 3 and back to 5; the four texts set by the
        // test and the click on the disabled edit add none.
        EXPECT_EQ(dialog.changes, 4);
        QTest::mouseClick(Control<QPushButton>(window, IDCANCEL), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
}
