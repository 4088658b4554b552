// The Triggers page over the settings' trigger definitions: rows in event order with their check boxes, the
// users or conditions of the selected trigger below, adding through the type picker and the trigger editor,
// deleting, and the check that keeps an enabled trigger without actions from being left.
#include "LogonInteropFixture.h"
#include "PanelPageTest.h"
#include "PanelTestDialog.h"
#include "SelectTriggerActionDialog.h"
#include "SelectTriggerTypeDialog.h"
#include "TriggerConditionCtrl.h"
#include "TriggerActionEditCommandDialog.h"
#include "WaitUntil.h"
#include "TriggerEditDialog.h"
#include "TriggerPage.h"

#include "Core/VAcl.h"

#include <QComboBox>

namespace
{
using Texts = std::vector<std::string>;

// Returns the base type that Define takes, so commands and emails can stand in one list. The text
// is stored as given, and the page's rows show it whole, quotes included.
ActionInfo* Command(const WCHAR* commandLine)
{
    auto* action = new ActionInfoCommand;
    action->m_commandLine = commandLine;
    return action;
}

// A definition of the event, added to the settings' definitions before the page shows them.
TriggerInfo* Define(CorvaneConfig& config, const WCHAR* event, bool enabled, std::initializer_list<ActionInfo*> actions,
                    const WCHAR* comment = u"")
{
    auto* definition = new TriggerInfo(&config);
    definition->m_enabled = enabled ? 1 : 0;
    definition->m_comment = comment;
    for (ActionInfo* action : actions)
        definition->AddAction(action);
    // The event text selects the group. Case does not matter: a definition added under "login" is
    // listed with those under "Login". The tests keep using the returned pointer after this call,
    // to add conditions or to see a tick arrive.
    config.m_triggers.GetValue().Add(event, definition);
    return definition;
}

// A condition of one virtual root (all roots when the alias is null) for everyone or for the accounts' SIDs.
TriggerCondition* Condition(CorvaneConfig& config, const WCHAR* alias, std::initializer_list<PSID> accounts = {})
{
    auto* condition = new TriggerCondition(&config);
    // A null alias and an empty one differ: null means all virtual roots, while an empty alias is
    // a condition of its own that the page shows as <Unrestricted>.
    condition->m_fireForAllVirtualRoots = alias == nullptr;
    condition->m_virtualRoot = alias != nullptr ? alias : u"";
    // Without accounts the condition applies to all users, and the page shows Everyone even though
    // the list set below is empty.
    condition->m_fireForAllUsers = accounts.size() == 0;
    VAcl dacl;
    for (PSID sid : accounts)
        dacl.GrantSid(sid, 1, 0);
    condition->m_users.SetDacl(dacl.Get());
    return condition;
}

QTreeWidget* List(PanelDialog& panel, int id)
{
    return Control<QTreeWidget>(panel.Page(), id);
}

// Each row as "[x] Event|Command|Comment".
Texts Rows(QTreeWidget* list)
{
    // RowTexts joins the columns with a bar; the check state is not part of the text, so it is put
    // in front here, as in "[ ] File uploaded||second" for a disabled trigger without actions.
    Texts rows = RowTexts(list);
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        rows[static_cast<size_t>(row)].insert(0, list->topLevelItem(row)->checkState(0) == Qt::Checked ? "[x] "
                                                                                                      : "[ ] ");
    return rows;
}

// The rows of the bottom list that is shown.
Texts Details(PanelDialog& panel)
{
    // isVisible is true only while the page itself is on screen, so this is meant for use after
    // the page has been shown. With no trigger selected the result is empty.
    QTreeWidget* users = List(panel, IDC_TRIGGER_USERS);
    return RowTexts(users->isVisible() ? users : List(panel, IDC_TRIGGER_CONDITIONS));
}

void SelectOnly(QTreeWidget* list, std::initializer_list<int> rows)
{
    // An empty row list is allowed and leaves nothing selected.
    list->clearSelection();
    for (int row : rows)
        list->topLevelItem(row)->setSelected(true);
}

// What a click on the row's check box does.
void Tick(QTreeWidget* list, int row, bool checked)
{
    // Goes through the model so that the list reports the change as it does for a real click,
    // without needing the position of the box on screen.
    list->model()->setData(list->model()->index(row, 0), checked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
}

size_t CountOf(CorvaneConfig& config, const WCHAR* event)
{
    // A missing group and an empty one both count as 0. Tests that need to tell them apart call
    // Find themselves.
    const TriggerGroup* group = config.m_triggers.GetValue().Find(event);
    return group != nullptr ? group->GetCountOfDefinitions() : 0;
}

QPushButton* PageButton(PanelDialog& panel, int id)
{
    return Control<QPushButton>(panel.Page(), id);
}

bool ButtonEnabled(PanelDialog& panel, int id)
{
    return PageButton(panel, id)->isEnabled();
}
} // namespace

// The definitions are added in a scrambled order, Folder Delete first and Login last, so the
// expected rows prove that the page sorts by event and keeps the order of adding within one event.
TEST(TriggerPage, ShowsTheDefinitionsInEventOrderAndWhoEachAppliesTo)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    CorvaneConfig& config = *panel.config.Get();
    const VSid everyone = SidOf("Everyone");
    TriggerInfo* folder = Define(config, u"Folder Delete", true, {Command(u"\"/bin/true\" gone")});
    folder->m_fireForAll = 0;
    folder->AddCondition(Condition(config, u"docs", {everyone}));
    folder->AddCondition(Condition(config, u""));
    auto* email = new ActionInfoEmail;
    Define(config, u"Upload", false, {Command(u"\"/usr/bin/logger\" up"), email}, u"two actions");
    TriggerInfo* failed = Define(config, u"Failed Authentication", true, {Command(u"x")});
    failed->AddCondition(Condition(config, nullptr, {everyone}));
    TriggerInfo* login = Define(config, u"login", true, {Command(u"\"/bin/true\"")});
    login->AddCondition(Condition(config, nullptr, {everyone}));
    TriggerInfo* restricted = Define(config, u"Login", true, {Command(u"y")}, u"restricted");
    restricted->m_fireForAll = 0;
    restricted->AddCondition(Condition(config, nullptr, {everyone}));
    // Set up before DoModal, which blocks until the dialog closes. The steps run inside it and
    // must end with a click that closes the dialog.
    WhenRunning([&] {
        panel.Show("Triggers");
        QTreeWidget* list = List(panel, IDC_TRIGGER_LIST);
        // Several actions share one cell, separated by commas, and an email appears there as Send
        // email.
        EXPECT_EQ(Rows(list), (Texts {"[x] Login|\"/bin/true\"|", "[x] Login|y|restricted",
                                      "[x] Authentication failed|x|",
                                      "[ ] File uploaded|\"/usr/bin/logger\" up, Send email|two actions",
                                      "[x] Folder deleted|\"/bin/true\" gone|"}));
        EXPECT_FALSE(ButtonEnabled(panel, IDC_TRIGGER_EDIT));
        EXPECT_FALSE(ButtonEnabled(panel, IDC_TRIGGER_DELETE));

        // Each selection shows the list that fits its event.
        const struct
        {
            int row;
            bool users;
            // Rows 0 to 2 are authentication events and show accounts; rows 3 and 4 are file
            // events and show root and accounts. Row 2 shows a fixed sentence although its
            // definition has a condition, and row 3 has no condition, which reads as all roots and
            // everyone.
            Texts details;
        } kCases[] = {
            {0, true, {"Everyone"}},
            {1, true, {"Everyone"}},
            {2, true, {"The authentication failed trigger must fire for all failed authentications."}},
            {3, false, {"<All virtual roots>|Everyone"}},
            {4, false, {"docs|Everyone", "<Unrestricted>|Everyone"}},
        };
        for (const auto& test : kCases)
        {
            SelectOnly(list, {test.row});
            EXPECT_EQ(List(panel, IDC_TRIGGER_USERS)->isVisible(), test.users) << test.row;
            EXPECT_EQ(List(panel, IDC_TRIGGER_CONDITIONS)->isVisible(), !test.users) << test.row;
            EXPECT_EQ(Details(panel), test.details) << test.row;
        }
        EXPECT_TRUE(ButtonEnabled(panel, IDC_TRIGGER_EDIT));
        // Editing needs a single row, deleting accepts several, even of different events.
        SelectOnly(list, {0, 4});
        EXPECT_FALSE(ButtonEnabled(panel, IDC_TRIGGER_EDIT));
        EXPECT_TRUE(ButtonEnabled(panel, IDC_TRIGGER_DELETE));
        // A double-click on a condition opens the trigger's editor on that condition.
        SelectOnly(list, {4});
        QTreeWidget* conditions = List(panel, IDC_TRIGGER_CONDITIONS);
        std::vector<bool> selectedInEditor;
        ActInNextModal([&](QWidget* editor) {
            QTreeWidget* inner = NestedControl<QTreeWidget>(editor, IDC_CONDITION_LIST);
            for (int row = 0; row < inner->topLevelItemCount(); ++row)
                selectedInEditor.push_back(inner->topLevelItem(row)->isSelected());
            Control<QPushButton>(editor, IDCANCEL)->click();
        });
        // Returns after the editor has been cancelled, so selectedInEditor is complete on the next
        // line. Item 1 was double-clicked, hence false for the first condition and true for the
        // second.
        emit conditions->itemDoubleClicked(conditions->topLevelItem(1), 0);
        EXPECT_EQ(selectedInEditor, (std::vector<bool> {false, true}));

        SelectOnly(list, {});
        EXPECT_TRUE(Details(panel).empty());
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
}

// A disabled trigger may be empty, so the starting state is valid; ticking its box is what breaks
// the rule. The page must then refuse Apply and a change of page until the box is cleared.
TEST(TriggerPage, AnEnabledTriggerWithoutActionsKeepsThePageUntilItsBoxIsCleared)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    TriggerInfo* login = Define(*panel.config.Get(), u"Login", false, {});
    Define(*panel.config.Get(), u"Logout", true, {Command(u"z")});
    // Remembered so that the final check can expect the opposite without assuming a default.
    const bool fireOnError = panel.config->m_fireFileTriggersOnError.GetValue();
    WhenRunning([&] {
        panel.Show("Triggers");
        QTreeWidget* list = List(panel, IDC_TRIGGER_LIST);
        Tick(list, 0, true);
        // The tick reaches the definition at once, before Apply, which is why the refusal has to
        // happen when the page is left or applied.
        EXPECT_EQ(login->m_enabled, 1);
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // Moves the selection away from the faulty row, so the checks after Apply show that the
        // page brings it back.
        SelectOnly(list, {1});
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_EQ(panel.messages, Texts {"The 'Login' trigger is enabled and cannot have an empty command."});
        EXPECT_EQ(list->currentItem(), list->topLevelItem(0));
        EXPECT_TRUE(list->topLevelItem(0)->isSelected());
        EXPECT_FALSE(list->topLevelItem(1)->isSelected());
        // The page stays: another page cannot be chosen either.
        panel.Show("Logging");
        EXPECT_EQ(panel.dialog.GetCurrentPage()->GetResourceID(), UINT {IDD_TRIGGER_PAGE});

        // Cleared so that the check after the next Apply sees that attempt alone.
        panel.messages.clear();
        Tick(list, 0, false);
        panel.Check(IDC_TRIGGER_FIRE_ON_ERROR)->click();
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_TRUE(panel.messages.empty());
        // Cancelling after a successful Apply must not undo it; the reloaded settings below show
        // the applied values.
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
    CorvaneConfigRef saved = configuration.Reload();
    EXPECT_EQ(saved->m_triggers.GetValue().Find(u"Login")->GetAt(0)->m_enabled, 0);
    EXPECT_EQ(saved->m_triggers.GetValue().Find(u"Logout")->GetAt(0)->m_enabled, 1);
    EXPECT_EQ(saved->m_fireFileTriggersOnError.GetValue(), !fireOnError);
}

// Adds twice: once to the end of an event that already has a trigger, and once cancelled in the
// editor after the type was picked.
TEST(TriggerPage, ANewTriggerFollowsItsEventsRowsAndACancelledOneLeavesNoTrace)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    Define(*panel.config.Get(), u"Upload", true, {Command(u"first")});
    Define(*panel.config.Get(), u"Folder Delete", true, {Command(u"folder")});
    WhenRunning([&] {
        panel.Show("Triggers");
        QTreeWidget* list = List(panel, IDC_TRIGGER_LIST);
        // The picker starts on Login and offers every event; the new upload trigger is saved disabled, which
        // needs no action.
        QStringList offered;
        // The picker and the editor open one after the other within a single click on Add, so each
        // handler is registered before the button that opens its dialog is pressed.
        ActInNextModal([&](QWidget* picker) {
            auto* events = Control<QComboBox>(picker, IDC_TRIGGER_TYPE_LIST);
            for (int i = 0; i < events->count(); ++i)
                offered << events->itemText(i);
            EXPECT_EQ(events->currentIndex(), 0);
            // Index 3 is the upload event, which the title of the editor confirms.
            events->setCurrentIndex(3);
            ActInNextModal([](QWidget* editor) {
                EXPECT_EQ(editor->windowTitle(), QStringLiteral("Edit File Uploaded Trigger"));
                // A new trigger starts enabled, so one click turns it off and OK accepts it
                // without an action.
                Control<QCheckBox>(editor, IDC_TRIGGER_ENABLE)->click();
                Control<QLineEdit>(editor, IDC_TRIGGER_COMMENT)->setText(QStringLiteral("second"));
                Control<QPushButton>(editor, IDOK)->click();
            });
            Control<QPushButton>(picker, IDOK)->click();
        });
        PageButton(panel, IDC_TRIGGER_ADD)->click();
        EXPECT_EQ(offered.size(), 10);
        EXPECT_EQ(offered.last(), QStringLiteral("Folder deleted"));
        // The new trigger has moved in between the existing upload and the folder trigger instead
        // of going to the end of the list.
        EXPECT_EQ(Rows(list), (Texts {"[x] File uploaded|first|", "[ ] File uploaded||second",
                                      "[x] Folder deleted|folder|"}));
        EXPECT_TRUE(list->topLevelItem(1)->isSelected());
        EXPECT_EQ(CountOf(*panel.config.Get(), u"Upload"), 2u);

        ActInNextModal([](QWidget* picker) {
            ActInNextModal(
                [](QWidget* editor) { Control<QPushButton>(editor, IDCANCEL)->click(); });
            Control<QPushButton>(picker, IDOK)->click();
        });
        PageButton(panel, IDC_TRIGGER_ADD)->click();
        EXPECT_EQ(list->topLevelItemCount(), 3);
        // Not even an empty Login group may appear, so the group must not be created before the
        // editor is confirmed. Deleting differs: it leaves an empty group behind.
        EXPECT_EQ(panel.config->m_triggers.GetValue().Find(u"Login"), nullptr);
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
}

// Deletes across two events in one go. Removing from the wrong group, or by a position that
// shifted after the first removal, would show in the counts per event.
TEST(TriggerPage, DeletingTriggersOfSeveralEventsEmptiesTheirOwnGroups)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    Define(*panel.config.Get(), u"Login", true, {Command(u"in")});
    Define(*panel.config.Get(), u"Upload", true, {Command(u"up 1")});
    Define(*panel.config.Get(), u"Upload", true, {Command(u"up 2")});
    Define(*panel.config.Get(), u"Download", true, {Command(u"down")});
    WhenRunning([&] {
        panel.Show("Triggers");
        QTreeWidget* list = List(panel, IDC_TRIGGER_LIST);
        // Row 0 is the Login trigger and row 1 the first of the two Upload triggers, so one group
        // is emptied and the other keeps its second entry.
        SelectOnly(list, {0, 1});
        // First the question is declined, which must leave all four rows in place.
        panel.answer = IDNO;
        PageButton(panel, IDC_TRIGGER_DELETE)->click();
        EXPECT_EQ(panel.messages, Texts {"Are you sure you want to delete the selected trigger(s)?\r\n"});
        EXPECT_EQ(list->topLevelItemCount(), 4);

        panel.answer = IDYES;
        PageButton(panel, IDC_TRIGGER_DELETE)->click();
        EXPECT_EQ(Rows(list), (Texts {"[x] File uploaded|up 2|", "[x] File downloaded|down|"}));
        // The row now at the last deleted row's place is selected: both went from the top.
        EXPECT_TRUE(list->topLevelItem(0)->isSelected());
        EXPECT_FALSE(list->topLevelItem(1)->isSelected());
        // The details follow the new selection without a further click; the remaining upload
        // trigger has no condition.
        EXPECT_EQ(Details(panel), Texts {"<All virtual roots>|Everyone"});
        // The emptied group stays in the settings with a count of 0.
        EXPECT_NE(panel.config->m_triggers.GetValue().Find(u"Login"), nullptr);
        EXPECT_EQ(CountOf(*panel.config.Get(), u"Login"), 0u);
        EXPECT_EQ(CountOf(*panel.config.Get(), u"Upload"), 1u);
        EXPECT_EQ(CountOf(*panel.config.Get(), u"Download"), 1u);

        // Now the last row goes. Its place, index 1, no longer exists in a list of one row.
        SelectOnly(list, {1});
        PageButton(panel, IDC_TRIGGER_DELETE)->click();
        // Past the end nothing is selected.
        EXPECT_EQ(list->selectedItems().size(), 0);
        EXPECT_FALSE(ButtonEnabled(panel, IDC_TRIGGER_DELETE));
        panel.Click(IDC_PROPERTY_APPLY);
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
    CorvaneConfigRef saved = configuration.Reload();
    EXPECT_EQ(CountOf(*saved.Get(), u"Login"), 0u);
    EXPECT_EQ(CountOf(*saved.Get(), u"Download"), 0u);
    // Asserted because the next check reaches for the first definition and its first action
    // without testing for null.
    ASSERT_EQ(CountOf(*saved.Get(), u"Upload"), 1u);
    EXPECT_EQ(Utf8(static_cast<ActionInfoCommand*>(saved->m_triggers.GetValue().Find(u"Upload")->GetAt(0)->GetAction(0))
                       ->m_commandLine),
              "up 2");
}

// The real server runs a Login trigger that the page saved, once it has reloaded the settings, when OpenSSH logs
// on; with the trigger deleted again the settings (an empty Login group) still load and logons still work.
class TriggerPageInterop : public LogonInterop
{
protected:
    // The panel on the server's configuration; the steps act on the Triggers page, then Apply and OK.
    void OnTriggersPage(const std::function<void(PanelPageTest&)>& steps)
    {
        PanelPageTest panel(u"Server");
        // The delete question gets a yes; steps that expect it must clear the recorded message
        // before they return.
        panel.answer = IDYES;
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("Triggers"));
            steps(panel);
            panel.ClickDialogButton(IDC_PROPERTY_APPLY);
            // Steps and Apply together must have left no message. The front() call is evaluated
            // only when the check fails, so it never runs on an empty list.
            EXPECT_TRUE(panel.messages.empty()) << panel.messages.front();
            panel.ClickDialogButton(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    }

    // Password is the only method ssh may use here, and an exit status of 0 counts as a successful
    // logon.
    bool LogOn() { return RunCommand(Ssh("-o PreferredAuthentications=password", m_account->Password())).status == 0; }
};

// Each change to the settings is followed by a wait for the next reload, counted from the start: 1
// for the first start, 2 for the saved trigger, 3 for its deletion. Logging on earlier could still
// meet the old settings.
TEST_F(TriggerPageInterop, ALoginTriggerSavedByThePageRunsOnAnOpenSshLogonUntilItIsDeleted)
{
    const fs::path script = m_folder / "record.sh";
    // The script writes to a temporary name and renames it, so once the output file exists its
    // content is complete. The stream is a temporary and closes at the end of this statement,
    // before the script is made executable.
    std::ofstream(script) << "#!/bin/sh\necho \"$2\" > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n";
    fs::permissions(script, fs::perms(0755));
    const fs::path output = m_folder / "login";
    StartServer();
    // The first start saves the new key's settings, which is a change of its own.
    ASSERT_TRUE(m_server.WaitForReloads(1)) << Log();
    // Four dialogs nest here: event picker, trigger editor, action picker and command editor. Each
    // handler is registered inside the one before it, ahead of the click that opens its dialog,
    // and they close from the inside out.
    OnTriggersPage([&](PanelPageTest& panel) {
        ActInNextModal([&](QWidget* picker) {
            EXPECT_EQ(Control<QComboBox>(picker, IDC_TRIGGER_TYPE_LIST)->currentText(), QStringLiteral("Login"));
            ActInNextModal([&](QWidget* editor) {
                ActInNextModal([&](QWidget* kinds) {
                    ActInNextModal([&](QWidget* command) {
                        Control<QLineEdit>(command, IDC_ACTION_COMMAND)->setText(QString::fromStdString(script));
                        // The script receives the output path as its first argument and the
                        // expanded %U as its second, which it writes to the file.
                        Control<QLineEdit>(command, IDC_ACTION_PARAMETERS)
                            ->setText(QString::fromStdString(output.string() + " %U"));
                        Control<QPushButton>(command, IDOK)->click();
                    });
                    Control<QPushButton>(kinds, IDOK)->click();
                });
                Control<QPushButton>(editor, IDC_TRIGGER_ACTION_ADD)->click();
                Control<QPushButton>(editor, IDOK)->click();
            });
            Control<QPushButton>(picker, IDOK)->click();
        });
        panel.Click(IDC_TRIGGER_ADD);
        EXPECT_EQ(panel.Get<QTreeWidget>(IDC_TRIGGER_LIST)->topLevelItemCount(), 1);
    });
    ASSERT_TRUE(m_server.WaitForReloads(2)) << Log();
    EXPECT_TRUE(LogOn()) << Log();
    // Polls, because the successful logon alone does not prove that the script has finished.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(output); })) << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger executed command: '\"" + script.string())) << Log();
    std::string user;
    std::getline(std::ifstream(output), user);
    // Looks for the account name within the line, so a prefix such as a machine name would not
    // matter.
    EXPECT_NE(user.find(m_account->Name()), std::string::npos) << user;

    // Removed so that a file found after the second logon could only come from another run of the
    // trigger.
    fs::remove(output);
    OnTriggersPage([&](PanelPageTest& panel) {
        panel.Get<QTreeWidget>(IDC_TRIGGER_LIST)->topLevelItem(0)->setSelected(true);
        panel.Click(IDC_TRIGGER_DELETE);
        EXPECT_EQ(panel.Get<QTreeWidget>(IDC_TRIGGER_LIST)->topLevelItemCount(), 0);
        // The question was asked and answered.
        EXPECT_EQ(panel.messages.size(), 1u);
        // Needed because OnTriggersPage expects no messages once the steps and Apply are done.
        panel.messages.clear();
    });
    ASSERT_TRUE(m_server.WaitForReloads(3)) << Log();
    // Loads the settings afresh instead of trusting the panel's copy, so the count reflects what
    // was saved.
    CorvaneConfigRef saved(new CorvaneConfig(true));
    EXPECT_EQ(CountOf(*saved.Get(), u"Login"), 0u);
    EXPECT_TRUE(LogOn()) << Log();
    EXPECT_FALSE(fs::exists(output));
    // The one execution is that of the first logon; the second logon added none.
    EXPECT_EQ(m_server.CountInOutput("Login trigger executed command"), 1) << Log();
    EXPECT_EQ(m_server.Exit(), 0);
}
