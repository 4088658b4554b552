// Choosing a virtual root: the picker's preselection and answer, and the one-row list that names a root which
// may be gone.
#include "VirtualRootPickerDialog.h"

#include "PanelTestDialog.h"

#include <QTreeWidget>

namespace
{
// Pushes straight onto the config's own array with no sorting or uniqueness check, so roots stand
// in the order of the calls.
void AddRoot(CorvaneConfig& config, const WCHAR* alias, const WCHAR* path)
{
    VirtualRoot root;
    root.m_alias = alias;
    root.m_path = path;
    config.m_virtualRoots.GetValue().push_back(root);
}

// The roots as the settings keep them: the unrestricted one first.
void StoreRoots(CorvaneConfig& config)
{
    // Drops whatever loading put there, so that the config holds exactly the three roots the row
    // checks expect.
    config.m_virtualRoots.GetValue().clear();
    AddRoot(config, u"", u"<UNRESTRICTED>");
    AddRoot(config, u"Docs", u"/srv/docs");
    AddRoot(config, u"Logs", u"/var/log");
}

// Joins the first two columns of each row with a bar, so a whole list is compared at once; a list
// without rows gives an empty result.
QStringList Rows(QTreeWidget* list)
{
    QStringList rows;
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        rows << list->topLevelItem(row)->text(0) + "|" + list->topLevelItem(row)->text(1);
    return rows;
}
} // namespace

// Each case opens a new picker over the same config, checks the preselected row while the window
// is up, ends it by a button or a double click, and reads the answer once RunModal has returned.
TEST(VirtualRootPicker, PreselectsTheNamedRootAndAnswersTheChosenAlias)
{
    PanelConfiguration configuration;
    CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
    StoreRoots(*config.Get());
    enum Action
    {
        Ok,
        DoubleClickLogs,
        Cancel
    };
    // A name that matches no root falls back to the first row: "Gone" with OK answers the empty
    // alias, not "Gone". Cancel leaves the alias at the preselected "Docs", so WasChosen is what
    // tells it from a choice.
    const struct
    {
        const WCHAR* preselect;
        const char* selected;
        Action action;
        bool chosen;
        const WCHAR* alias;
    } cases[] = {
        {u"", "<Unrestricted>", Ok, true, u""},
        {u"Gone", "<Unrestricted>", Ok, true, u""},
        {u"Docs", "Docs", Ok, true, u"Docs"},
        // The name must match exactly.
        {u"docs", "<Unrestricted>", Ok, true, u""},
        {u"Docs", "Docs", DoubleClickLogs, true, u"Logs"},
        {u"Docs", "Docs", Cancel, false, u"Docs"},
    };
    for (const auto& test : cases)
    {
        const std::string label = Utf8(VUnicodeString(test.preselect));
        VirtualRootPickerDialog picker(config.Get(), test.preselect, nullptr);
        RunModal(picker, [&](QWidget* window) {
            EXPECT_EQ(window->windowTitle(), QStringLiteral("Dravik Virtual Root Picker"));
            auto* list = Control<QTreeWidget>(window, IDC_VIRTUAL_ROOT_PICKER_LIST);
            EXPECT_EQ(Rows(list), (QStringList {"<Unrestricted>|<Unrestricted>", "Docs|/srv/docs", "Logs|/var/log"}));
            const QList<QTreeWidgetItem*> selected = list->selectedItems();
            // No case expects "none", so zero or several selected rows fail the check.
            EXPECT_EQ(selected.size() == 1 ? selected[0]->text(0).toStdString() : "none", test.selected) << label;
            switch (test.action)
            {
            case Ok: Control<QPushButton>(window, IDOK)->click(); break;
            case DoubleClickLogs:
            {
                // A double click follows the first click's press, as the user's does.
                const QPoint logs = list->visualItemRect(list->topLevelItem(2)).center();
                // visualItemRect gives viewport coordinates, so the events go to the viewport and
                // not to the list itself. Row 2 is Logs.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, logs);
                QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, logs);
                break;
            }
            case Cancel: Control<QPushButton>(window, IDCANCEL)->click(); break;
            }
        });
        EXPECT_EQ(picker.WasChosen(), test.chosen) << label;
        EXPECT_EQ(Utf8(picker.GetAlias()), Utf8(VUnicodeString(test.alias))) << label;
    }
}

TEST(VirtualRootPicker, TheOneRowListNamesARootThatIsGone)
{
    PanelConfiguration configuration;
    CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
    StoreRoots(*config.Get());
    // Qt allows a widget only once the application object exists, and no dialog is run here that
    // could have brought it up first.
    TestApplication();
    QWidget window;
    VirtualRootListCtrl list(config.Get(), true);
    list.Attach(CreateListView(&window, IDC_VIRTUAL_ROOT_PICKER_LIST, LVS_REPORT | LVS_SINGLESEL));
    list.InitList();
    // Although the config holds three roots, this list stays empty until a name is given.
    EXPECT_EQ(Rows(list.List()), QStringList());
    const struct
    {
        const WCHAR* name;
        const char* row;
    } cases[] = {
        {u"Docs", "Docs|/srv/docs"},
        {u"Gone", "Gone|<Unknown Path>"},
        {u"", "<Unrestricted>|<Unrestricted>"},
    };
    for (const auto& test : cases)
    {
        // The same list serves all cases, so each call has to replace the row before it: after
        // "Docs", "Gone" leaves one row, not two.
        list.SelectByName(test.name);
        EXPECT_EQ(Rows(list.List()), QStringList {test.row});
        // The search from -1 starts at the top and gives -1 when nothing is found: the row is
        // shown but not selected.
        EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), -1);
    }
}
