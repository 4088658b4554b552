/*
 * Checks the controls that action editors share, namely the wait, the run-as account and the
 * substitution help, through a dialog that has nothing else. A callback works on the window while
 * it runs modally, and the test then reads the action's definition from the record. In the first
 * two tests several dialogs open one after another on the same record, so what one stores is where
 * the next begins, and their order matters. The last test takes a new record for each row of its
 * table.
 */
#include "PanelTestDialog.h"
#include "TriggerActionEditDialogBase.h"
#include "TriggerActionInfo.h"
#include "TriggerEvents.h"

#include <QLabel>
#include <QVBoxLayout>

namespace
{
// The shared controls alone, as an editor without fields of its own would have them.
constexpr UINT kBaseOnlyTemplate = 9990;

// The layout is created with the window as its parent, so Qt installs it there and deletes it with
// the window.
void BuildBaseOnly(QWidget* window)
{
    AddActionEditorCommonControls(window, new QVBoxLayout(window), true);
}
// The number must equal kBaseOnlyTemplate, by which BaseDialog asks for this template.
DRAVIK_DIALOG_TEMPLATE(9990, u"", WS_CAPTION, BuildBaseOnly);

// The event is fixed to an upload; a test chooses only between adding and editing, and whether the
// user name may hold a substitution.
struct BaseDialog : TriggerActionEditDialogBase
{
    BaseDialog(TriggerActionInfo& record, bool adding, bool userSubstitution)
        : TriggerActionEditDialogBase(kBaseOnlyTemplate, GetTriggerTitleName(TriggerUpload), u"Command", adding,
                                      &record, GetSubstitutionLetters(TriggerUpload),
                                      GetSubstitutionHelp(TriggerUpload), true, userSubstitution, nullptr)
    {
    }
};

bool Enabled(QWidget* window, int id)
{
    return FindDlgItem(window, id)->isEnabled();
}

QCheckBox* Box(QWidget* window, int id)
{
    return Control<QCheckBox>(window, id);
}

// The messages about the account's name and password end in a line break, unlike those about
// substitutions, and the comparison is exact.
const std::string kMismatch = "The passwords do not match.\r\n";
} // namespace

// A wait of 0 in the record means that the action does not wait. The dialog shows that as a
// cleared box, not as a 0 in the seconds field.
TEST(TriggerActionEditDialogBase, TitlesTheDialogAndKeepsAWaitOfZeroUntilAllowed)
{
    TriggerActionInfoCommand record;
    ModalRun run;
    BaseDialog untouched(record, true, true);
    EXPECT_EQ(run.Run(untouched,
                      [](QWidget* window) {
                          EXPECT_EQ(window->windowTitle(), "Add File Uploaded Command");
                          EXPECT_FALSE(Box(window, IDC_ACTION_WAIT)->isChecked());
                          // The record holds 0, yet the disabled field offers 1, the lowest count
                          // that is accepted once the box is ticked.
                          EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_WAIT_SECONDS)->text(), "1");
                          EXPECT_FALSE(Enabled(window, IDC_ACTION_WAIT_SECONDS));
                          EXPECT_FALSE(Enabled(window, IDC_ACTION_WAIT_SPIN));
                          EXPECT_NE(Control<QLabel>(window, IDC_ACTION_HELP)->text().indexOf("%P\tPath"), -1);
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    // The 1 shown in the disabled field must not be stored.
    EXPECT_EQ(record.GetDefinition().m_wait, 0u);

    // Allowed, the seconds must be at least 1; a valid count is stored.
    BaseDialog allowed(record, false, true);
    EXPECT_EQ(run.Run(allowed,
                      [](QWidget* window) {
                          EXPECT_EQ(window->windowTitle(), "Edit File Uploaded Command");
                          Box(window, IDC_ACTION_WAIT)->click();
                          EXPECT_TRUE(Enabled(window, IDC_ACTION_WAIT_SECONDS));
                          ModalRun::Edit(window, IDC_ACTION_WAIT_SECONDS)->clear();
                          ModalRun::Type(window, IDC_ACTION_WAIT_SECONDS, "0");
                          ModalRun::Click(window, IDOK);
                          // The 0 is refused: the dialog stays open with the focus on the field,
                          // and the same run goes on to a valid value.
                          EXPECT_TRUE(window->isVisible());
                          EXPECT_EQ(window->focusWidget(), ModalRun::Edit(window, IDC_ACTION_WAIT_SECONDS));
                          ModalRun::Edit(window, IDC_ACTION_WAIT_SECONDS)->clear();
                          // The largest signed 32-bit value, 2^31 - 1, must come through
                          // unchanged.
                          ModalRun::Type(window, IDC_ACTION_WAIT_SECONDS, "2147483647");
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    // The run is shared with the first dialog, so the single box is the one for the 0; neither OK
    // that was accepted showed any.
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(record.GetDefinition().m_wait, 2147483647u);

    // Cleared again, the action no longer waits, whatever the field holds.
    BaseDialog cleared(record, false, true);
    run.Run(cleared, [](QWidget* window) {
        // A stored wait other than 0 opens with the box ticked.
        EXPECT_TRUE(Box(window, IDC_ACTION_WAIT)->isChecked());
        EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_WAIT_SECONDS)->text(), "2147483647");
        Box(window, IDC_ACTION_WAIT)->click();
        EXPECT_FALSE(Enabled(window, IDC_ACTION_WAIT_SECONDS));
        ModalRun::Click(window, IDOK);
    });
    EXPECT_EQ(record.GetDefinition().m_wait, 0u);
}

// One action passes through four dialogs: opened and left alone, run-as switched off, password
// replaced, password emptied. Only the last two may change the stored password.
TEST(TriggerActionEditDialogBase, AStoredRunAsPasswordNeverEntersTheFieldsAndStaysUntilReplaced)
{
    TriggerActionInfoCommand record;
    // A reference into the record, so the checks after each dialog see what that dialog stored.
    ActionInfo& action = record.GetDefinition();
    action.m_runAsDifferentUser = true;
    action.m_username = u"svc";
    action.m_password = VUnicodeString(u"stored secret", Str::Sensitive);
    ModalRun run;
    BaseDialog kept(record, false, true);
    EXPECT_EQ(run.Run(kept,
                      [](QWidget* window) {
                          EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_USERNAME)->text(), "svc");
                          // Eight asterisks stand for a password of 13 characters, so the
                          // placeholder gives away neither the text nor its length.
                          EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_PASSWORD)->text(), "********");
                          EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_CONFIRM)->text(), "********");
                          // Visiting the fields without typing puts the placeholder back.
                          ModalRun::Edit(window, IDC_ACTION_PASSWORD)->setFocus();
                          // Focus on the password field empties the confirmation too, so that a
                          // new pair can be typed without remains of the placeholder.
                          EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_CONFIRM)->text(), "");
                          EXPECT_TRUE(Enabled(window, IDC_ACTION_CONFIRM));
                          ModalRun::Edit(window, IDC_ACTION_USERNAME)->setFocus();
                          EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_PASSWORD)->text(), "********");
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    // An OK with the placeholder in the fields must keep the stored password and not store the
    // asterisks.
    EXPECT_EQ(Utf8(action.m_password), "stored secret");

    // Run-as cleared: the account's fields go grey and the stored password stays.
    BaseDialog off(record, false, true);
    run.Run(off, [](QWidget* window) {
        Box(window, IDC_ACTION_RUN_AS)->click();
        for (int id : {IDC_ACTION_USERNAME, IDC_ACTION_PASSWORD, IDC_ACTION_CONFIRM, IDC_ACTION_CONFIRM_LABEL})
            EXPECT_FALSE(Enabled(window, id)) << id;
        ModalRun::Click(window, IDOK);
    });
    EXPECT_FALSE(action.m_runAsDifferentUser);
    EXPECT_EQ(Utf8(action.m_password), "stored secret");

    // A new pair must match; then it replaces the stored one.
    BaseDialog replaced(record, false, true);
    run.Run(replaced, [](QWidget* window) {
        // The dialog before this one stored run-as as off, so this click switches it on and
        // enables the fields.
        Box(window, IDC_ACTION_RUN_AS)->click();
        // Not emptied beforehand: the placeholder has to give way by itself, or asterisks would
        // end up in the password.
        ModalRun::Type(window, IDC_ACTION_PASSWORD, "new");
        // Differs from the password only in case, which must count as a mismatch.
        ModalRun::Type(window, IDC_ACTION_CONFIRM, "New");
        ModalRun::Click(window, IDOK);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->focusWidget(), ModalRun::Edit(window, IDC_ACTION_PASSWORD));
        // The refused text is still in the field; without this the confirmation would read Newnew.
        ModalRun::Edit(window, IDC_ACTION_CONFIRM)->clear();
        ModalRun::Type(window, IDC_ACTION_CONFIRM, "new");
        ModalRun::Click(window, IDOK);
    });
    EXPECT_EQ(run.boxes, std::vector<std::string> {kMismatch});
    EXPECT_TRUE(action.m_runAsDifferentUser);
    EXPECT_EQ(Utf8(action.m_password), "new");
    // A password typed in the dialog must carry the same sensitive mark as the stored one it
    // replaces.
    EXPECT_TRUE(action.m_password.IsSensitive());

    // Emptying the password empties and disables the confirmation, and stores no password.
    BaseDialog emptied(record, false, true);
    run.Run(emptied, [](QWidget* window) {
        ModalRun::Type(window, IDC_ACTION_PASSWORD, "x");
        EXPECT_TRUE(Enabled(window, IDC_ACTION_CONFIRM));
        ModalRun::Type(window, IDC_ACTION_CONFIRM, "x");
        // Removes the only character, so the field becomes empty by editing. Unlike an untouched
        // placeholder, this is a change and clears the stored password.
        QTest::keyClick(ModalRun::Edit(window, IDC_ACTION_PASSWORD), Qt::Key_Backspace);
        EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_CONFIRM)->text(), "");
        EXPECT_FALSE(Enabled(window, IDC_ACTION_CONFIRM));
        ModalRun::Click(window, IDOK);
    });
    EXPECT_TRUE(action.m_password.IsEmpty());
}

TEST(TriggerActionEditDialogBase, ChecksTheRunAsAccount)
{
    // A null message marks an accepted row. %U passes only where userSubstitution is true, and the
    // letter's case counts, so %u is refused. A percent sign with no letter after it is refused as
    // well and is named alone in the message.
    const struct
    {
        const char* username;
        const char* password;
        bool userSubstitution;
        const char* message;
    } cases[] = {
        {"%U", "", true, nullptr},
        {"svc", "   ", true, "Invalid password, a password cannot consist entirely of spaces.\r\n"},
        {"   ", "", true, "The user name cannot be empty.\r\n"},
        {"%U", "", false, "%U is not a valid substitution."},
        {"%u", "", true, "%u is not a valid substitution."},
        {"svc%", "", true, "% is not a valid substitution."},
    };
    for (const auto& test : cases)
    {
        TriggerActionInfoCommand record;
        ModalRun run;
        BaseDialog dialog(record, true, test.userSubstitution);
        const INT_PTR result = run.Run(dialog, [&](QWidget* window) {
            Box(window, IDC_ACTION_RUN_AS)->click();
            ModalRun::Type(window, IDC_ACTION_USERNAME, test.username);
            ModalRun::Type(window, IDC_ACTION_PASSWORD, test.password);
            // The same text goes into both fields, so no row can fail for a mismatch.
            ModalRun::Type(window, IDC_ACTION_CONFIRM, test.password);
            ModalRun::Click(window, IDOK);
            if (test.message != nullptr)
            {
                // The focus must go to the field at fault. Among the refused rows only the one
                // with the password of spaces has a password at all, so a non-empty password
                // selects that field and the others expect the user name.
                EXPECT_EQ(window->focusWidget(),
                          ModalRun::Edit(window, *test.password != 0 ? IDC_ACTION_PASSWORD : IDC_ACTION_USERNAME))
                    << test.username;
            }
        });
        EXPECT_EQ(result, test.message == nullptr ? IDOK : IDCANCEL) << test.username;
        EXPECT_EQ(run.boxes, test.message == nullptr ? std::vector<std::string> {}
                                                     : std::vector<std::string> {test.message})
            << test.username;
        if (test.message == nullptr)
        {
            // The user name is stored as typed: %U stays %U and is not replaced in the editor.
            EXPECT_EQ(Utf8(record.GetDefinition().m_username), test.username);
        }
    }
}
