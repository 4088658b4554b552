/*
 * Drives a modal property-tree dialog through its real widgets: selecting, refusing, hiding and
 * restoring pages, and closing from another thread. A TestTree owns the dialog and its pages and
 * links them in its constructor. The steps of a test are handed to WhenRunning before DoModal is
 * called, because DoModal blocks and the widgets are needed while it runs. Those steps must also
 * end the dialog, through EndDialog or an accepted OK, or DoModal would not return.
 */
#include "GuiTest.h"
#include "Mfc/Ddx.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/VPropertyTreeDialog.h"
#include "Win32/LibraryLoader.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <thread>

namespace
{
constexpr int kPageEdit = 100;

void BuildPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* edit = new QLineEdit(window);
    // The control ID is what lets Control<QLineEdit> find this edit again from the page widget.
    SetDlgCtrlID(edit, kPageEdit);
    layout->addWidget(edit);
}
// The line feed splits the template text: "General" becomes the label in the tree and "General
// Settings" the caption above the page.
DRAVIK_DIALOG_TEMPLATE(6001, u"General\nGeneral Settings", WS_CHILD, BuildPage);
DRAVIK_DIALOG_TEMPLATE(6002, u"FTPS\nFTPS Options", WS_CHILD, BuildPage);
DRAVIK_DIALOG_TEMPLATE(6003, u"Listen Addresses\nAddresses FTPS Listens On", WS_CHILD, BuildPage);
DRAVIK_DIALOG_TEMPLATE(6004, u"Logging", WS_CHILD, BuildPage);

// A page that counts what the dialog asks of it and refuses to be left while `refuse` is set.
class TestPage : public VPropertyTreePage
{
public:
    using VPropertyTreePage::VPropertyTreePage;

    int OnKillActive() override
    {
        // Counted before the decision, so refused attempts are included in the total.
        ++killActiveCalls;
        return refuse ? FALSE : VPropertyTreePage::OnKillActive();
    }

    bool refuse = false;
    int killActiveCalls = 0;
};

// General, FTPS (with Listen Addresses below it) and Logging, and a page from the test plug-in last.
struct TestTree
{
    // The body runs after all the members are constructed, so the pages exist when their addresses
    // are handed over. Without a map no state is kept between openings; layout 1 gives the dialog
    // an Apply button and layout 0 does not.
    explicit TestTree(VPropertyPageStateMap* map = nullptr, int layout = 1) : dialog(u"Server Options", layout, map)
    {
        dialog.AddPage(&general);
        dialog.AddPage(&ftps);
        // Adding to a page instead of the dialog places the new page one level below it in the
        // tree.
        ftps.AddPage(&listen);
        dialog.AddPage(&logging);
        dialog.AddPage(&plugin);
    }

    QTreeWidget* Tree() { return dialog.GetTree().Tree(); }
    QString Caption() { return Control<QLabel>(dialog.GetWidget(), IDC_PROPERTY_CAPTION)->text(); }
    QStringList Labels()
    {
        QStringList labels;
        // itemBelow follows the rows as displayed, so the children of a collapsed item are left
        // out of the result. Tests rely on this to see expansion in the label list.
        for (QTreeWidgetItem* item = Tree()->topLevelItem(0); item != nullptr; item = Tree()->itemBelow(item))
            labels << item->text(0);
        return labels;
    }
    void CtrlKey(Qt::Key key, Qt::KeyboardModifiers more = Qt::NoModifier)
    {
        QTest::keyClick(Tree(), key, Qt::ControlModifier | more);
    }

    static HINSTANCE PluginModule()
    {
        // The static loads the library once for all tests in the process. The empty u"" literal
        // turns the narrow path macro into a UTF-16 string. A failed load gives null, which the
        // first test checks before it builds a tree.
        static const HINSTANCE module = LoadLibraryW(u"" DRAVIK_PANELKIT_TEST_PLUGIN);
        return module;
    }

    // Members are destroyed in reverse order, so the pages go before the dialog that refers to
    // them.
    VPropertyTreeDialog dialog;
    TestPage general {6001};
    TestPage ftps {6002};
    TestPage listen {6003};
    TestPage logging {6004};
    // The ID is looked up in the plug-in's module, not among the templates above.
    VPluginPage plugin {7001, PluginModule()};
};

TEST(PropertyTreeDialog, ShowsPagesUnderTheirLabelsAndCaptions)
{
    ASSERT_NE(TestTree::PluginModule(), nullptr);
    // Taken before the tree is built, to compare with the handle while the plug-in page is shown
    // and after the dialog closes.
    const HINSTANCE resources = AfxGetResourceHandle();
    TestTree tree;
    WhenRunning([&] {
        EXPECT_EQ(tree.dialog.GetWidget()->windowTitle(), QStringLiteral("Server Options"));
        EXPECT_EQ(tree.Labels(), (QStringList {"General", "FTPS", "Listen Addresses", "Logging", "Plug-in"}));
        EXPECT_EQ(tree.dialog.GetCurrentPage(), &tree.general);
        EXPECT_EQ(tree.Caption(), QStringLiteral("  General Settings"));
        EXPECT_TRUE(tree.general.IsWindowVisible());
        EXPECT_FALSE(tree.ftps.IsWindowVisible());
        EXPECT_FALSE(tree.ftps.IsWindowEnabled());
        // A nested page is stored under the labels on its path joined with a tilde, so equal
        // labels under different parents stay apart.
        EXPECT_EQ(tree.listen.GetStateMapName(), VUnicodeString(u"FTPS~Listen Addresses"));
        EXPECT_EQ(tree.ftps.GetStateMapName(), VUnicodeString(u"FTPS"));

        // A text without a line feed is the label and the caption.
        tree.dialog.GetTree().SelectItem(tree.logging.GetTreeItem());
        EXPECT_EQ(tree.Caption(), QStringLiteral("  Logging"));

        // The plug-in's page is made from its own template; the resource module is back to the program's.
        tree.dialog.GetTree().SelectItem(tree.plugin.GetTreeItem());
        EXPECT_EQ(tree.Caption(), QStringLiteral("  Plug-in Settings"));
        EXPECT_EQ(Control<QLineEdit>(tree.plugin.GetWidget(), 7002)->text(), QStringLiteral("from the plug-in"));
        EXPECT_EQ(AfxGetResourceHandle(), resources);

        EXPECT_NE(tree.dialog.GetApplyButton(), nullptr);
        tree.dialog.EndDialog(IDCANCEL);
    });
    // The steps above run inside this call, and its result is the code given to EndDialog.
    EXPECT_EQ(tree.dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(AfxGetResourceHandle(), resources);
}

TEST(PropertyTreeDialog, APageThatRefusesToBeLeftKeepsTheSelectionAndTheFocus)
{
    TestTree tree;
    WhenRunning([&] {
        QLineEdit* edit = Control<QLineEdit>(tree.general.GetWidget(), kPageEdit);
        edit->setFocus();
        tree.general.refuse = true;
        tree.CtrlKey(Qt::Key_Tab);
        // Lets queued focus events run before the focus is checked.
        QTest::qWait(20);
        EXPECT_EQ(tree.dialog.GetWidget()->focusWidget(), edit);
        // visualItemRect is in viewport coordinates, so the click has to go to the viewport and
        // not to the tree.
        QTest::mouseClick(tree.Tree()->viewport(), Qt::LeftButton, Qt::NoModifier,
                          tree.Tree()->visualItemRect(tree.logging.GetTreeItem()).center());
        // One call came from Ctrl+Tab and one from the mouse click.
        EXPECT_EQ(tree.general.killActiveCalls, 2);
        EXPECT_EQ(tree.dialog.GetCurrentPage(), &tree.general);
        EXPECT_EQ(tree.Tree()->currentItem(), tree.general.GetTreeItem());
        EXPECT_FALSE(tree.logging.IsWindowVisible());

        // OK asks the page too, and stays open while it refuses.
        QTest::mouseClick(Control<QPushButton>(tree.dialog.GetWidget(), IDOK), Qt::LeftButton);
        QTest::qWait(20);
        EXPECT_TRUE(tree.dialog.GetWidget()->isVisible());
        tree.general.refuse = false;
        QTest::mouseClick(Control<QPushButton>(tree.dialog.GetWidget(), IDOK), Qt::LeftButton);
    });
    EXPECT_EQ(tree.dialog.DoModal(), IDOK);
    // Two attempts to change the page, one refused OK and one accepted OK make four.
    EXPECT_EQ(tree.general.killActiveCalls, 4);
}

TEST(PropertyTreeDialog, CtrlTabAndCtrlPageKeysWalkTheVisibleItemsAndWrap)
{
    TestTree tree;
    WhenRunning([&] {
        const auto current = [&] { return tree.dialog.GetCurrentPage(); };
        // Stepping back from the first item wraps to the last one, and the next step forward wraps
        // to the first again.
        tree.CtrlKey(Qt::Key_Tab, Qt::ShiftModifier);
        EXPECT_EQ(current(), &tree.plugin);
        tree.CtrlKey(Qt::Key_Tab);
        EXPECT_EQ(current(), &tree.general);
        // Two steps from General pass FTPS and reach Listen Addresses, so the walk goes down into
        // expanded items.
        tree.CtrlKey(Qt::Key_PageDown);
        tree.CtrlKey(Qt::Key_PageDown);
        EXPECT_EQ(current(), &tree.listen);
        // A collapsed item's children are not visited.
        tree.dialog.GetTree().SelectItem(tree.ftps.GetTreeItem());
        tree.ftps.GetTreeItem()->setExpanded(false);
        EXPECT_FALSE(tree.ftps.IsExpanded());
        // With FTPS collapsed, the next item on screen is Logging.
        tree.CtrlKey(Qt::Key_Tab);
        EXPECT_EQ(current(), &tree.logging);
        tree.CtrlKey(Qt::Key_PageUp);
        EXPECT_EQ(current(), &tree.ftps);
        tree.dialog.EndDialog(IDCANCEL);
    });
    tree.dialog.DoModal();
}

TEST(PropertyTreeDialog, HidingTheCurrentPageSelectsTheFirstRootAndShowingPutsItBack)
{
    TestTree tree;
    WhenRunning([&] {
        tree.dialog.GetTree().SelectItem(tree.listen.GetTreeItem());
        // A page being hidden is not asked for its consent: the refusal has no effect and the call
        // count stays the same. Hiding FTPS takes its child away too, and here that child is the
        // current page.
        tree.listen.refuse = true;
        const int asked = tree.listen.killActiveCalls;
        tree.dialog.HidePage(&tree.ftps);
        EXPECT_EQ(tree.listen.killActiveCalls, asked);
        EXPECT_EQ(tree.dialog.GetCurrentPage(), &tree.general);
        // Tree items exist only while a page is shown, so a pointer from GetTreeItem must not be
        // kept across HidePage.
        EXPECT_EQ(tree.ftps.GetTreeItem(), nullptr);
        EXPECT_EQ(tree.Labels(), (QStringList {"General", "Logging", "Plug-in"}));

        tree.dialog.ShowPage(&tree.ftps);
        // FTPS returns to its place between General and Logging, together with its child.
        EXPECT_EQ(tree.Labels(), (QStringList {"General", "FTPS", "Listen Addresses", "Logging", "Plug-in"}));
        EXPECT_TRUE(tree.ftps.GetTreeItem()->isExpanded());

        // A collapsed page comes back collapsed, and a page hidden alone goes back among its siblings.
        tree.ftps.GetTreeItem()->setExpanded(false);
        tree.dialog.HidePage(&tree.ftps);
        tree.dialog.HidePage(&tree.logging);
        // The pages are shown in the opposite order from hiding them, yet the tree ends in the
        // order of the AddPage calls.
        tree.dialog.ShowPage(&tree.logging);
        tree.dialog.ShowPage(&tree.ftps);
        EXPECT_FALSE(tree.ftps.GetTreeItem()->isExpanded());
        // Listen Addresses is missing because its parent is collapsed, not because it is hidden.
        EXPECT_EQ(tree.Labels(), (QStringList {"General", "FTPS", "Logging", "Plug-in"}));
        tree.dialog.EndDialog(IDCANCEL);
    });
    tree.dialog.DoModal();
}

// The state map keeps the selected and expanded pages from one opening to the next, unless a new session starts.
TEST(PropertyTreeDialog, TheStateMapRestoresSelectionAndExpansion)
{
    VPropertyPageStateMap map;
    {
        // The first tree is destroyed at the end of this block, so what is checked afterwards
        // comes from the map alone.
        TestTree first(&map, 0);
        WhenRunning([&] {
            EXPECT_EQ(first.dialog.GetApplyButton(), nullptr);
            first.dialog.GetTree().SelectItem(first.logging.GetTreeItem());
            first.ftps.GetTreeItem()->setExpanded(false);
            first.dialog.EndDialog(IDCANCEL);
        });
        first.dialog.DoModal();
    }
    VPropertyPageState* state = nullptr;
    ASSERT_TRUE(map.Lookup(VUnicodeString(u"FTPS"), state));
    EXPECT_FALSE(state->expanded);
    ASSERT_TRUE(map.Lookup(VUnicodeString(u"Logging"), state));
    EXPECT_TRUE(state->selected);

    for (const bool newSession : {false, true})
    {
        TestTree again(&map, 0);
        // Has to be set before DoModal, since the starting page is chosen as the dialog opens.
        again.dialog.SetNewSession(newSession);
        WhenRunning([&] {
            EXPECT_EQ(again.dialog.GetCurrentPage(), newSession ? static_cast<VPropertyTreePage*>(&again.general)
                                                                : &again.logging);
            // A new session resets the selection but not the expansion: FTPS stays collapsed in
            // both rounds.
            EXPECT_FALSE(again.ftps.GetTreeItem()->isExpanded());
            again.dialog.EndDialog(IDCANCEL);
        });
        again.dialog.DoModal();
    }
}

// EndDialog from another thread ends the dialog on its own thread.
TEST(PropertyTreeDialog, EndDialogFromAnotherThread)
{
    TestTree tree;
    // Declared outside the steps so that it can be joined after DoModal has returned. The thread
    // uses the tree, and destroying a std::thread that is still joinable would terminate the
    // program.
    std::thread ender;
    WhenRunning([&] { ender = std::thread([&] { tree.dialog.EndDialog(IDOK); }); });
    EXPECT_EQ(tree.dialog.DoModal(), IDOK);
    ender.join();
}
}
