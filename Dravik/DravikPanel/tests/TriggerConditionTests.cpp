// The conditions of a file trigger in the trigger editor: listed as stored, removed, edited in place and added
// through the condition editor, which wants a root that exists unless the condition fires for all roots.
#include "PanelTestDialog.h"
#include "TriggerConditionCtrl.h"
#include "TriggerEditConditionDialog.h"
#include "TriggerEditDialog.h"
#include "TriggerEvents.h"
#include "TriggerUserListCtrl.h"
#include "VirtualRootPickerDialog.h"

namespace
{
using Texts = std::vector<std::string>;

// The conditions and their buttons are looked up with NestedControl, whereas the OK button and the
// check boxes are reached from the dialog directly.
QTreeWidget* List(QWidget* window, int id)
{
    return NestedControl<QTreeWidget>(window, id);
}

void Click(QWidget* window, int id)
{
    NestedControl<QPushButton>(window, id)->click();
}

// Returns every selected row from top to bottom, so comparing with {1} also proves that no other
// row is selected.
std::vector<int> Selected(QTreeWidget* list)
{
    std::vector<int> rows;
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        if (list->topLevelItem(row)->isSelected())
            rows.push_back(row);
    return rows;
}

// Holds the configuration, the trigger and the modal run for one test. AddCondition fills the
// trigger before the editor opens, Run lets the steps work on it, and Stored reads back what the
// editor saved.
struct ConditionTest
{
    ConditionTest() : config(LoadPanelConfiguration(*configuration.Key())), definition(config.Get())
    {
        // Two roots with aliases and none without.
        VirtualRootArray roots;
        for (const WCHAR* alias : {u"docs", u"logs"})
        {
            VirtualRoot root;
            root.m_alias = alias;
            // Both roots share one path, so only the alias can tell them apart.
            root.m_path = u"/srv";
            roots.push_back(root);
        }
        config->m_virtualRoots.AssignRoots(roots);
        definition.m_enabled = 1;
        definition.AddAction(new ActionInfoCommand);
    }

    // A null alias makes a condition for all roots and an empty one a condition for files without
    // a root. The editor lists these as <All virtual roots> and <Unrestricted>, so the two must
    // not be mixed up.
    void AddCondition(const WCHAR* alias)
    {
        auto* condition = new TriggerCondition(config.Get());
        condition->m_fireForAllVirtualRoots = alias == nullptr;
        condition->m_virtualRoot = alias != nullptr ? alias : u"";
        definition.AddCondition(condition);
    }

    INT_PTR Run(std::function<void(QWidget*)> steps)
    {
        TriggerEditDialog editor(&definition, TriggerUpload, 1, config.Get(), nullptr);
        return modal.Run(editor, std::move(steps));
    }

    // Reads the trigger itself and not the list widget. A condition for all roots is given as "*",
    // whatever alias it may still carry.
    Texts Stored()
    {
        Texts aliases;
        for (size_t i = 0; i < definition.GetConditionCount(); ++i)
            aliases.push_back(definition.GetCondition(i)->m_fireForAllVirtualRoots
                                  ? "*"
                                  : Utf8(definition.GetCondition(i)->m_virtualRoot));
        return aliases;
    }

    // The order of these members matters, as C++ initialises them in order of declaration: config
    // is loaded from the key of configuration, and definition is built on config. Destruction runs
    // the other way, so the trigger goes before the configuration it points to.
    PanelConfiguration configuration;
    CorvaneConfigRef config;
    TriggerInfo definition;
    ModalRun modal;
};
} // namespace

TEST(TriggerConditions, TheEditorListsTheStoredConditionsAndRemovesThemInPlace)
{
    ConditionTest test;
    test.AddCondition(u"docs");
    test.AddCondition(u"");
    test.AddCondition(nullptr);
    test.AddCondition(u"logs");
    EXPECT_EQ(test.Run([&](QWidget* editor) {
        QTreeWidget* conditions = List(editor, IDC_CONDITION_LIST);
        // A trigger that fires for all still lists what it stores, in a resting panel.
        EXPECT_EQ(RowTexts(conditions), (Texts {"docs|Everyone", "<Unrestricted>|Everyone",
                                            "<All virtual roots>|Everyone", "logs|Everyone"}));
        // Row 1 is already selected when the editor opens, and the first removal below relies on
        // that.
        EXPECT_EQ(Selected(conditions), std::vector<int> {1});
        EXPECT_FALSE(conditions->isEnabled());
        EXPECT_FALSE(NestedControl<QWidget>(editor, IDC_CONDITION_REMOVE)->isEnabled());
        // The new trigger fires for all, which is why the panel rests; this click turns that off
        // and wakes the list and its buttons.
        Control<QCheckBox>(editor, IDC_TRIGGER_FIRE_FOR_ALL)->click();
        EXPECT_TRUE(conditions->isEnabled());
        EXPECT_TRUE(NestedControl<QWidget>(editor, IDC_CONDITION_EDIT)->isEnabled());

        // A middle row goes and the row that moved up takes the selection; the last row leaves none.
        Click(editor, IDC_CONDITION_REMOVE);
        EXPECT_EQ(RowTexts(conditions), (Texts {"docs|Everyone", "<All virtual roots>|Everyone", "logs|Everyone"}));
        EXPECT_EQ(Selected(conditions), std::vector<int> {1});
        // The selection is emptied first so that row 2 is the only one the Delete key can remove.
        conditions->clearSelection();
        conditions->topLevelItem(2)->setSelected(true);
        conditions->setFocus();
        QTest::keyClick(conditions, Qt::Key_Delete);
        EXPECT_EQ(RowTexts(conditions), (Texts {"docs|Everyone", "<All virtual roots>|Everyone"}));
        // Row 2 was the last, so no row moves up into its place and the selection goes to the new
        // last row, 1.
        EXPECT_EQ(Selected(conditions), std::vector<int> {1});
        ModalRun::Click(editor, IDOK);
    }),
              IDOK);
    EXPECT_EQ(test.definition.m_fireForAll, 0);
    EXPECT_EQ(test.Stored(), (Texts {"docs", "*"}));
}

TEST(TriggerConditions, TheConditionEditorWantsAnExistingRootAndReplacesTheConditionInPlace)
{
    ConditionTest test;
    test.definition.m_fireForAll = 0;
    test.AddCondition(u"docs");
    test.AddCondition(nullptr);
    EXPECT_EQ(test.Run([&](QWidget* editor) {
        QTreeWidget* conditions = List(editor, IDC_CONDITION_LIST);
        // A new condition starts for all roots and everyone; without a root picked, OK is refused.
        ActInNextModal([&](QWidget* added) {
            // hasFocus() is true only in the active window, so the check of the focus after the
            // refused OK needs this dialog to be active.
            QApplication::setActiveWindow(added);
            EXPECT_EQ(added->windowTitle(), QStringLiteral("Add Trigger Condition"));
            auto* allRoots = Control<QCheckBox>(added, IDC_CONDITION_ALL_ROOTS);
            EXPECT_TRUE(allRoots->isChecked());
            EXPECT_TRUE(Control<QCheckBox>(added, IDC_CONDITION_ALL_USERS)->isChecked());
            EXPECT_FALSE(NestedControl<QWidget>(added, IDC_CONDITION_SELECT_ROOT)->isEnabled());
            EXPECT_FALSE(NestedControl<QWidget>(added, IDC_TRIGGER_USER_ADD_WINDOWS)->isEnabled());
            allRoots->click();
            EXPECT_TRUE(NestedControl<QWidget>(added, IDC_CONDITION_SELECT_ROOT)->isEnabled());
            ModalRun::Click(added, IDOK);
            // Once "all roots" is unticked, the condition has an empty alias, which matches
            // neither docs nor logs.
            EXPECT_EQ(test.modal.boxes,
                      Texts {"The specified alias does not exist.  Please select a valid virtual root.\r\n"});
            EXPECT_TRUE(NestedControl<QWidget>(added, IDC_CONDITION_SELECT_ROOT)->hasFocus());
            ActInNextModal([](QWidget* picker) {
                QTreeWidget* roots = List(picker, IDC_VIRTUAL_ROOT_PICKER_LIST);
                roots->clearSelection();
                // The picker lists the roots in the order the fixture added them, so row 1 is
                // logs.
                roots->topLevelItem(1)->setSelected(true);
                ModalRun::Click(picker, IDOK);
            });
            // The picker's steps are registered above this click, since they have to be in place
            // when the picker opens.
            Click(added, IDC_CONDITION_SELECT_ROOT);
            EXPECT_EQ(List(added, IDC_CONDITION_ROOT)->topLevelItem(0)->text(0), QStringLiteral("logs"));
            ModalRun::Click(added, IDOK);
        });
        Click(editor, IDC_CONDITION_ADD);
        // A new condition is added at the end and selected, here as row 2 after the two stored
        // ones.
        EXPECT_EQ(RowTexts(conditions), (Texts {"docs|Everyone", "<All virtual roots>|Everyone", "logs|Everyone"}));
        EXPECT_EQ(Selected(conditions), std::vector<int> {2});

        // Editing the first condition puts the result where it was.
        conditions->clearSelection();
        conditions->topLevelItem(0)->setSelected(true);
        ActInNextModal([](QWidget* edited) {
            EXPECT_EQ(edited->windowTitle(), QStringLiteral("Edit Trigger Condition"));
            EXPECT_EQ(List(edited, IDC_CONDITION_ROOT)->topLevelItem(0)->text(0), QStringLiteral("docs"));
            Control<QCheckBox>(edited, IDC_CONDITION_ALL_ROOTS)->click();
            ModalRun::Click(edited, IDOK);
        });
        Click(editor, IDC_CONDITION_EDIT);
        // The edited docs condition becomes a second one for all roots. Equal conditions are kept
        // side by side and not merged, and the other rows stay where they are.
        EXPECT_EQ(RowTexts(conditions), (Texts {"<All virtual roots>|Everyone", "<All virtual roots>|Everyone",
                                            "logs|Everyone"}));
        EXPECT_EQ(Selected(conditions), std::vector<int> {0});
        ModalRun::Click(editor, IDOK);
    }),
              IDOK);
    EXPECT_EQ(test.Stored(), (Texts {"*", "*", "logs"}));
}
