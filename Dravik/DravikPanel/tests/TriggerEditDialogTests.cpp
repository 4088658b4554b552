// The trigger editor: what it shows of a definition per event, the actions added, moved and deleted on copies,
// the rule that an enabled trigger has an action, and how OK rewrites the definition with its users.
#include "PanelTestDialog.h"
#include "SelectTriggerActionDialog.h"
#include "TriggerActionEditCommandDialog.h"
#include "TriggerConditionCtrl.h"
#include "TriggerEditDialog.h"
#include "TriggerEvents.h"
#include "TriggerUserListCtrl.h"

#include "TestSystemRoot.h"

#include "Core/VAcl.h"

#include <QComboBox>

namespace
{
using Texts = std::vector<std::string>;

// The caller gets a raw pointer. The tests pass it to AddAction on a definition and never delete
// it themselves.
ActionInfoCommand* Command(const WCHAR* commandLine)
{
    auto* action = new ActionInfoCommand;
    action->m_commandLine = commandLine;
    return action;
}

// Bundles what one editor run needs: the settings, a definition bound to them and the runner that
// works the dialog. The members depend on each other in declaration order: config is loaded from
// configuration's key and definition is built from config, so reordering the fields would read
// unconstructed objects.
struct EditorTest
{
    // With a user database file, the settings use it.
    explicit EditorTest(const std::string& userDatabase = {})
        : config(LoadPanelConfiguration(*Prepared(configuration, userDatabase).Key())), definition(config.Get())
    {
    }
    // Sits inside the initializer of config because the database has to be entered in the
    // configuration before the settings are loaded from its key. It may touch configuration there,
    // since that member is declared first and so already exists.
    static PanelConfiguration& Prepared(PanelConfiguration& configuration, const std::string& userDatabase)
    {
        // An empty path leaves the configuration as it is. The login test relies on this when it
        // expects the button for adding database accounts to be disabled.
        if (!userDatabase.empty())
            configuration.UseUserDatabase(userDatabase);
        return configuration;
    }

    // Runs the editor on the definition; the steps act inside it.
    INT_PTR Run(int event, std::function<void(QWidget*)> steps, int initialSubSelection = -1)
    {
        // A new dialog is built for each run, but it points at the shared definition, so a second
        // Run in one test starts from what the first left behind.
        TriggerEditDialog editor(&definition, event, initialSubSelection, config.Get(), nullptr);
        return modal.Run(editor, std::move(steps));
    }

    PanelConfiguration configuration;
    CorvaneConfigRef config;
    TriggerInfo definition;
    // IDYES is the answer given to message boxes, so the delete question in the move test goes
    // through. The texts collect in modal.boxes across runs until a test clears them.
    ModalRun modal {IDYES};
};

// Gives nullptr when the editor has no such list, which the failed authentication test uses to
// show that the condition list is absent.
QTreeWidget* List(QWidget* window, int id)
{
    return NestedControl<QTreeWidget>(window, id);
}

// Clears first, so the selection afterwards is exactly the given rows. Each row must exist,
// because topLevelItem returns null for an index out of range and the result is used at once.
void SelectOnly(QTreeWidget* list, std::initializer_list<int> rows)
{
    list->clearSelection();
    for (int row : rows)
        list->topLevelItem(row)->setSelected(true);
}

// Asks for a plain QWidget so that one helper serves lists, buttons, line edits and check boxes.
// isEnabled also answers false when a parent is disabled, so a resting panel counts for the
// controls inside it.
bool Enabled(QWidget* window, int id)
{
    return NestedControl<QWidget>(window, id)->isEnabled();
}

// The cast is unchecked, so every action of the definition must really be an ActionInfoCommand.
// The action with the odd type name below still qualifies, because its m_type text was changed and
// not its class; a definition holding an email action must not be passed here.
Texts CommandLines(const TriggerInfo& definition)
{
    Texts lines;
    for (size_t i = 0; i < definition.GetActionCount(); ++i)
        lines.push_back(Utf8(static_cast<ActionInfoCommand*>(definition.GetAction(i))->m_commandLine));
    return lines;
}
} // namespace

// Presses OK twice in one run: the first is refused because the trigger is enabled and empty, the
// second is accepted once the enable box has been cleared.
TEST(TriggerEditDialog, AnEnabledTriggerNeedsAnActionAndADisabledOneDoesNot)
{
    EditorTest test;
    test.definition.m_enabled = 1;
    test.definition.m_comment = u"old";
    EXPECT_EQ(test.Run(TriggerUpload,
                       [&](QWidget* editor) {
                           EXPECT_EQ(editor->windowTitle(), QStringLiteral("Edit File Uploaded Trigger"));
                           // The refusal leaves the editor open, so the steps go on in the same
                           // dialog and can look at the message, the focus and the switch.
                           ModalRun::Click(editor, IDOK);
                           EXPECT_EQ(test.modal.boxes,
                                     Texts {"The 'File uploaded' trigger is enabled and must have at least one "
                                            "action.\r\n"});
                           EXPECT_TRUE(List(editor, IDC_TRIGGER_ACTIONS)->hasFocus());
                           EXPECT_TRUE(editor->isVisible());
                           // Everything but the switch itself rests while the trigger is disabled.
                           Control<QCheckBox>(editor, IDC_TRIGGER_ENABLE)->click();
                           for (int id : {IDC_TRIGGER_ACTIONS, IDC_TRIGGER_ACTION_ADD, IDC_TRIGGER_COMMENT,
                                          IDC_TRIGGER_FIRE_FOR_ALL})
                               EXPECT_FALSE(Enabled(editor, id)) << id;
                           // Nothing was added in between; clearing the box is the one difference
                           // from the refused OK.
                           ModalRun::Click(editor, IDOK);
                       }),
              IDOK);
    // Still the one message from the first OK, so the second raised none.
    EXPECT_EQ(test.modal.boxes.size(), 1u);
    EXPECT_EQ(test.definition.m_enabled, 0);
    // The comment field was disabled when OK was pressed, yet the stored text must survive:
    // disabled controls are not a reason to lose their values.
    EXPECT_EQ(Utf8(test.definition.m_comment), "old");
    EXPECT_EQ(test.definition.GetActionCount(), 0u);
}

// Runs the same steps twice on one definition, first left without OK and then confirmed. The
// second pass can only find its expected starting rows if the first changed nothing.
TEST(TriggerEditDialog, ActionsMoveAndGoOnCopiesAndOnlyOkRewritesTheDefinition)
{
    EditorTest test;
    test.definition.m_enabled = 1;
    for (const WCHAR* line : {u"\"/bin/one\" a", u"\"/bin/two\"", u"\"/bin/three\" c d"})
        test.definition.AddAction(Command(line));
    // A kind the editors do not know is not shown, and OK drops it.
    ActionInfoCommand* unknown = Command(u"kept?");
    unknown->m_type = u"Telegraph";
    test.definition.AddAction(unknown);
    // Kept in a variable because both runs need it. It presses no closing button itself; the
    // caller decides how the editor ends.
    auto steps = [&](QWidget* editor) {
        QTreeWidget* actions = List(editor, IDC_TRIGGER_ACTIONS);
        // The command line is split for display: the quoted program loses its quotes and the rest
        // becomes the second column, so "\"/bin/one\" a" shows as /bin/one and a. The fourth
        // action has no row.
        EXPECT_EQ(RowTexts(actions), (Texts {"/bin/one|a", "/bin/two|", "/bin/three|c d"}));
        SelectOnly(actions, {0});
        EXPECT_FALSE(Enabled(editor, IDC_TRIGGER_ACTION_UP));
        EXPECT_TRUE(Enabled(editor, IDC_TRIGGER_ACTION_DOWN));
        // The selection travels with the moved row, so a second click moves the same action: one,
        // two, three becomes two, one, three and then two, three, one.
        ModalRun::Click(editor, IDC_TRIGGER_ACTION_DOWN);
        ModalRun::Click(editor, IDC_TRIGGER_ACTION_DOWN);
        EXPECT_EQ(RowTexts(actions), (Texts {"/bin/two|", "/bin/three|c d", "/bin/one|a"}));
        EXPECT_TRUE(actions->topLevelItem(2)->isSelected());
        EXPECT_FALSE(Enabled(editor, IDC_TRIGGER_ACTION_DOWN));
        // Moving and editing want exactly one row; deleting takes several.
        SelectOnly(actions, {0, 1});
        EXPECT_FALSE(Enabled(editor, IDC_TRIGGER_ACTION_UP));
        EXPECT_FALSE(Enabled(editor, IDC_TRIGGER_ACTION_EDIT));
        EXPECT_TRUE(Enabled(editor, IDC_TRIGGER_ACTION_DELETE));
        // Deletes through the keyboard instead of the button. Rows 0 and 1 are /bin/two and
        // /bin/three by now, so /bin/one remains, and the selection falls on the row that took
        // their place.
        QTest::keyClick(actions, Qt::Key_Delete);
        EXPECT_EQ(test.modal.boxes, Texts {"Are you sure you want to delete the selected action(s)?\r\n"});
        EXPECT_EQ(RowTexts(actions), Texts {"/bin/one|a"});
        EXPECT_TRUE(actions->topLevelItem(0)->isSelected());
    };
    // The steps end without pressing a button, and the run then counts as cancelled.
    EXPECT_EQ(test.Run(TriggerLogin, steps), IDCANCEL);
    // All four actions are still there in their old order, including the one the editor did not
    // show.
    EXPECT_EQ(CommandLines(test.definition),
              (Texts {"\"/bin/one\" a", "\"/bin/two\"", "\"/bin/three\" c d", "kept?"}));
    // The steps compare the whole list of boxes with a single question, so the one from the first
    // run has to go before they run again.
    test.modal.boxes.clear();
    EXPECT_EQ(test.Run(TriggerLogin,
                       [&](QWidget* editor) {
                           steps(editor);
                           ModalRun::Click(editor, IDOK);
                       }),
              IDOK);
    // Moves, deletions and the loss of the unknown action all arrive together with OK, and the
    // command line has its quotes back.
    EXPECT_EQ(CommandLines(test.definition), Texts {"\"/bin/one\" a"});
}

// Adds a command through two nested dialogs, the action picker and the command editor, and checks
// both where the new row lands and that an email action without a mail server brings a warning
// that does not block OK.
TEST(TriggerEditDialog, ANewActionGoesAfterTheLastSelectedOneAndAnEmailWithoutServerWarns)
{
    EditorTest test;
    test.definition.m_enabled = 1;
    test.definition.AddAction(Command(u"\"/bin/one\""));
    test.definition.AddAction(Command(u"\"/bin/two\""));
    test.definition.AddAction(new ActionInfoEmail);
    // Emptied explicitly so that the warning does not depend on what the loaded settings hold.
    test.config->m_smtpAddress.Set(VUnicodeString());
    QStringList offered;
    EXPECT_EQ(test.Run(TriggerLogout,
                       [&](QWidget* editor) {
                           QTreeWidget* actions = List(editor, IDC_TRIGGER_ACTIONS);
                           // With row 0 selected the new action belongs at row 1; appending at the
                           // end would put it after the email and fail the row check.
                           SelectOnly(actions, {0});
                           // Must be set up before the click on Add, because that click does not
                           // return until the picker has closed. The handler for the command
                           // dialog is likewise set up before the picker's OK.
                           ActInNextModal([&](QWidget* picker) {
                               auto* kinds = Control<QComboBox>(picker, IDC_TRIGGER_ACTION_LIST);
                               for (int i = 0; i < kinds->count(); ++i)
                                   offered << kinds->itemText(i);
                               ActInNextModal([](QWidget* command) {
                                   EXPECT_EQ(command->windowTitle(), QStringLiteral("Add Logout Command"));
                                   Control<QLineEdit>(command, IDC_ACTION_COMMAND)->setText("/bin/new");
                                   Control<QLineEdit>(command, IDC_ACTION_PARAMETERS)->setText("%U");
                                   ModalRun::Click(command, IDOK);
                               });
                               ModalRun::Click(picker, IDOK);
                           });
                           ModalRun::Click(editor, IDC_TRIGGER_ACTION_ADD);
                           // Both inner dialogs are closed by now. The email row shows empty
                           // sender and recipient because the action was added with nothing filled
                           // in.
                           EXPECT_EQ(RowTexts(actions),
                                     (Texts {"/bin/one|", "/bin/new|%U", "/bin/two|", "Send email|From:  To: "}));
                           EXPECT_TRUE(actions->topLevelItem(1)->isSelected());
                           ModalRun::Click(editor, IDOK);
                       }),
              IDOK);
    // An authentication trigger offers no file actions.
    EXPECT_EQ(offered, (QStringList {QStringLiteral("Command"), QStringLiteral("Send Email")}));
    // Checked after the editor has closed with IDOK, so the warning informs and does not refuse.
    EXPECT_EQ(test.modal.boxes,
              Texts {"In order to send email from a Dravik trigger, the SMTP server must be configured on the "
                     "\"Email Server\" page.\r\n"});
    // An ASSERT because the next line reads the action at index 1.
    ASSERT_EQ(test.definition.GetActionCount(), 4u);
    // The path and parameters were typed in separate fields; they are stored as one line with the
    // program quoted, so /bin/new and %U become "\"/bin/new\" %U".
    EXPECT_EQ(Utf8(static_cast<ActionInfoCommand*>(test.definition.GetAction(1))->m_commandLine), "\"/bin/new\" %U");
}

// The stored definition contradicts its event on purpose: it does not fire for all and carries a
// condition. The editor shows the forced state, and OK writes that state back.
TEST(TriggerEditDialog, AFailedAuthenticationTriggerFiresForAllAndKeepsNoCondition)
{
    EditorTest test;
    test.definition.m_enabled = 1;
    test.definition.m_fireForAll = 0;
    test.definition.AddAction(Command(u"x"));
    test.definition.AddCondition(new TriggerCondition(test.config.Get()));
    EXPECT_EQ(test.Run(TriggerFailedAuthentication,
                       [&](QWidget* editor) {
                           EXPECT_EQ(editor->windowTitle(), QStringLiteral("Edit Authentication Failed Trigger"));
                           auto* forAll = Control<QCheckBox>(editor, IDC_TRIGGER_FIRE_FOR_ALL);
                           // Checked although the definition holds 0, and disabled, so the user
                           // cannot clear it.
                           EXPECT_TRUE(forAll->isChecked());
                           EXPECT_FALSE(forAll->isEnabled());
                           EXPECT_EQ(forAll->text(), QStringLiteral("&Fire trigger for all users"));
                           QTreeWidget* users = List(editor, IDC_TRIGGER_USER_LIST);
                           ASSERT_NE(users, nullptr);
                           EXPECT_FALSE(users->isEnabled());
                           EXPECT_FALSE(Enabled(editor, IDC_TRIGGER_USER_ADD_WINDOWS));
                           // The list carries an explanation as its single row in place of
                           // accounts.
                           EXPECT_EQ(RowTexts(users),
                                     Texts {"The authentication failed trigger must fire for all failed "
                                            "authentications."});
                           EXPECT_EQ(List(editor, IDC_CONDITION_LIST), nullptr);
                           ModalRun::Click(editor, IDOK);
                       }),
              IDOK);
    EXPECT_EQ(test.definition.m_fireForAll, 1);
    EXPECT_EQ(test.definition.GetConditionCount(), 0u);
}

// Two runs on one definition: the first takes the last account away, the second adds one through
// the account picker. Both must leave exactly one condition that covers all virtual roots.
TEST(TriggerEditDialog, ALoginTriggerKeepsItsUsersInOneConditionForAllRoots)
{
    EditorTest test;
    test.definition.m_enabled = 1;
    test.definition.AddAction(Command(u"x"));
    const VSid everyone = SidOf("Everyone");
    auto* stored = new TriggerCondition(test.config.Get());
    stored->m_fireForAllUsers = true;
    VAcl dacl;
    // The access value 1 is what marks an account as listed; the editor writes the same value for
    // an account it adds, as the entry with 0x1 at the end shows.
    dacl.GrantSid(everyone, 1, 0);
    stored->m_users.SetDacl(dacl.Get());
    test.definition.AddCondition(stored);
    // Firing for all, the stored accounts are listed in a resting panel; clearing the box wakes it.
    EXPECT_EQ(test.Run(TriggerLogin,
                       [&](QWidget* editor) {
                           QTreeWidget* users = List(editor, IDC_TRIGGER_USER_LIST);
                           EXPECT_EQ(RowTexts(users), Texts {"Everyone"});
                           // Selected because the run passes 0 as its initial sub-selection. That
                           // is also why Remove is usable as soon as the panel wakes.
                           EXPECT_TRUE(users->topLevelItem(0)->isSelected());
                           EXPECT_FALSE(users->isEnabled());
                           Control<QCheckBox>(editor, IDC_TRIGGER_FIRE_FOR_ALL)->click();
                           EXPECT_TRUE(users->isEnabled());
                           EXPECT_TRUE(Enabled(editor, IDC_TRIGGER_USER_REMOVE));
                           NestedControl<QPushButton>(editor, IDC_TRIGGER_USER_REMOVE)->click();
                           EXPECT_EQ(users->topLevelItemCount(), 0);
                           ModalRun::Click(editor, IDOK);
                       },
                       0),
              IDOK);
    EXPECT_EQ(test.definition.m_fireForAll, 0);
    // The condition stays even with no account left in it.
    ASSERT_EQ(test.definition.GetConditionCount(), 1u);
    const TriggerCondition& saved = *test.definition.GetCondition(0);
    EXPECT_TRUE(saved.m_fireForAllVirtualRoots);
    // The stored condition said true. OK replaces it, so with an empty list the trigger is not
    // quietly widened to all users.
    EXPECT_FALSE(saved.m_fireForAllUsers);
    EXPECT_EQ(DaclEntries(saved.m_users), Texts {});

    // An account picked from the machine's is granted; the database is not offered while it is switched off.
    EXPECT_EQ(test.Run(TriggerLogin,
                       [&](QWidget* editor) {
                           EXPECT_TRUE(Enabled(editor, IDC_TRIGGER_USER_ADD_WINDOWS));
                           EXPECT_FALSE(Enabled(editor, IDC_TRIGGER_USER_ADD_DATABASE));
                           // Prepared ahead of the click, which opens the picker and waits for it.
                           AnswerAccountPicker("Everyone", true);
                           NestedControl<QPushButton>(editor, IDC_TRIGGER_USER_ADD_WINDOWS)->click();
                           EXPECT_EQ(RowTexts(List(editor, IDC_TRIGGER_USER_LIST)), Texts {"Everyone"});
                           ModalRun::Click(editor, IDOK);
                       }),
              IDOK);
    ASSERT_EQ(test.definition.GetConditionCount(), 1u);
    // S-1-1-0 is the well-known SID of Everyone, so the picked name was resolved before it was
    // stored.
    EXPECT_EQ(DaclEntries(test.definition.GetCondition(0)->m_users), Texts {"allow S-1-1-0 0x1"});
}

// The same account panel, fed from the user database: the list shows a readable name while the
// definition stores the group's SID.
TEST(TriggerEditDialog, ATriggersUsersMayBeDatabaseAccounts)
{
    const std::string path = TestSystemRoot() + "/trigger-users.txt";
    // The file has to exist before EditorTest is constructed, since the settings are loaded there
    // with this path.
    ASSERT_TRUE(WriteUserDatabase(path, {u"jane"}, {u"staff"}));
    EditorTest test(path);
    test.definition.m_enabled = 1;
    test.definition.m_fireForAll = 0;
    test.definition.AddAction(Command(u"x"));
    UserDatabaseGroup* staff = nullptr;
    // Looked up in the settings the editor itself uses, so the SID compared at the end comes from
    // the same database the picker offers.
    ASSERT_TRUE(test.config->m_userDatabaseFile.GetUserDatabaseNoAddRef()->FindGroup(u"staff", &staff));
    EXPECT_EQ(test.Run(TriggerLogout,
                       [&](QWidget* editor) {
                           ASSERT_TRUE(Enabled(editor, IDC_TRIGGER_USER_ADD_DATABASE));
                           ChooseInDatabasePicker("staff");
                           NestedControl<QPushButton>(editor, IDC_TRIGGER_USER_ADD_DATABASE)->click();
                           EXPECT_EQ(RowTexts(List(editor, IDC_TRIGGER_USER_LIST)), Texts {"<internal>\\staff"});
                           ModalRun::Click(editor, IDOK);
                       }),
              IDOK);
    ASSERT_EQ(test.definition.GetConditionCount(), 1u);
    // The name staff appears nowhere in the stored entry; the SID alone identifies the group.
    EXPECT_EQ(DaclEntries(test.definition.GetCondition(0)->m_users),
              Texts {"allow " + Utf8(staff->GetSidString()) + " 0x1"});
}
