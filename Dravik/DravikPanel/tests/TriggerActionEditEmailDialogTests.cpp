/*
 * Plays a user in the e-mail action editor: one test saves a mail and reopens it, the other enters
 * one bad field at a time and expects a refusal. ModalRun runs the dialog, hands its window to the
 * given steps, returns the dialog's result and gathers the message box texts in boxes. Fill enters
 * a Mail into the four fields, and OK carries them into the record if they pass the checks. The
 * editor works on the caller's record through a pointer, so the assertions after a run read the
 * record and not the widgets.
 */
#include "PanelTestDialog.h"
#include "TriggerActionEditEmailDialog.h"
#include "TriggerActionInfo.h"
#include "TriggerEvents.h"

#include <QPlainTextEdit>

namespace
{
// The event sets the title, the help and the codes the editor accepts. A subject with %U passes
// for TriggerLogin, while one with %P is refused.
struct EmailEditor : TriggerActionEditEmailDialog
{
    EmailEditor(int event, bool adding, TriggerActionInfoEmail& record)
        : TriggerActionEditEmailDialog(GetTriggerTitleName(event), adding, &record, GetSubstitutionLetters(event),
                                       GetSubstitutionHelp(event), nullptr)
    {
    }
};

struct Mail
{
    const char* from;
    const char* to;
    const char* subject;
    const char* body;
};

void Fill(QWidget* window, const Mail& mail)
{
    ModalRun::Type(window, IDC_ACTION_EMAIL_FROM, mail.from);
    ModalRun::Type(window, IDC_ACTION_EMAIL_TO, mail.to);
    ModalRun::Type(window, IDC_ACTION_EMAIL_SUBJECT, mail.subject);
    Control<QPlainTextEdit>(window, IDC_ACTION_EMAIL_BODY)->setPlainText(QString::fromUtf8(mail.body));
}
} // namespace

TEST(TriggerActionEditEmailDialog, StoresTheMailWithCodesInSubjectAndBodyOnly)
{
    TriggerActionInfoEmail record;
    ModalRun run;
    EmailEditor editor(TriggerLogin, true, record);
    EXPECT_EQ(run.Run(editor,
                      [](QWidget* window) {
                          EXPECT_EQ(window->windowTitle(), "Add Login Email");
                          EXPECT_EQ(FindDlgItem(window, IDC_ACTION_RUN_AS), nullptr);
                          EXPECT_EQ(FindDlgItem(window, IDC_ACTION_USERNAME), nullptr);
                          Fill(window, {"dravik@example.com", "admin@example.com; audit@example.org",
                                        "%U logged on", "From %I at %T\nSession %S"});
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    EXPECT_TRUE(run.boxes.empty());
    const ActionInfoEmail& mail = record.Email();
    EXPECT_EQ(Utf8(mail.m_from), "dravik@example.com");
    EXPECT_EQ(Utf8(mail.m_to), "admin@example.com; audit@example.org");
    EXPECT_EQ(Utf8(mail.m_subject), "%U logged on");
    // The widget parts lines with \n and the record with \r\n, so saving and loading each convert.
    // The reopened editor below must show \n again.
    EXPECT_EQ(Utf8(mail.m_body), "From %I at %T\r\nSession %S");

    // Reopened, the fields show what was stored; an empty body may be saved.
    EmailEditor reopened(TriggerLogin, false, record);
    run.Run(reopened, [](QWidget* window) {
        EXPECT_EQ(ModalRun::Edit(window, IDC_ACTION_EMAIL_SUBJECT)->text(), "%U logged on");
        EXPECT_EQ(Control<QPlainTextEdit>(window, IDC_ACTION_EMAIL_BODY)->toPlainText(), "From %I at %T\nSession %S");
        Control<QPlainTextEdit>(window, IDC_ACTION_EMAIL_BODY)->clear();
        ModalRun::Click(window, IDOK);
    });
    EXPECT_TRUE(record.Email().m_body.IsEmpty());
}

TEST(TriggerActionEditEmailDialog, RefusesBadFieldsAtTheField)
{
    const char* const kNoCodes = "Parameter substitutions are not valid in the 'From' or 'To' fields.";
    // Each row has one bad field and keeps the others valid, so the message belongs to that field
    // alone. Where a value breaks two rules, the row fixes their order: 100% holds a code sign and
    // also lacks an @, and the message about codes is the one expected.
    const struct
    {
        Mail mail;
        const char* message;
        int field;
    } cases[] = {
        {{"", "a@example.com", "s", ""}, "The 'From' field cannot be empty.", IDC_ACTION_EMAIL_FROM},
        {{"%U@example.com", "a@example.com", "s", ""}, kNoCodes, IDC_ACTION_EMAIL_FROM},
        {{"100%", "a@example.com", "s", ""}, kNoCodes, IDC_ACTION_EMAIL_FROM},
        {{"a@example.com, b@example.com", "a@example.com", "s", ""},
         "Only one e-mail can be specified in the 'From' field.", IDC_ACTION_EMAIL_FROM},
        {{"dravik", "a@example.com", "s", ""}, "E-mail addresses must be in user@domain form.", IDC_ACTION_EMAIL_FROM},
        {{"d@example.com", "", "s", ""}, "The 'To' field cannot be empty.", IDC_ACTION_EMAIL_TO},
        {{"d@example.com", "%U", "s", ""}, kNoCodes, IDC_ACTION_EMAIL_TO},
        {{"d@example.com", "a@example.com; admin", "s", ""}, "E-mail addresses must be in user@domain form.",
         IDC_ACTION_EMAIL_TO},
        {{"d@example.com", "a@example.com", "", ""}, "The subject cannot be empty.", IDC_ACTION_EMAIL_SUBJECT},
        {{"d@example.com", "a@example.com", "%P uploaded", ""}, "%P is not a valid substitution.",
         IDC_ACTION_EMAIL_SUBJECT},
        {{"d@example.com", "a@example.com", "s", "100%"}, "% is not a valid substitution.", IDC_ACTION_EMAIL_BODY},
    };
    for (const auto& test : cases)
    {
        TriggerActionInfoEmail record;
        ModalRun run;
        EmailEditor editor(TriggerLogin, true, record);
        const INT_PTR result = run.Run(editor, [&](QWidget* window) {
            Fill(window, test.mail);
            ModalRun::Click(window, IDOK);
            EXPECT_EQ(window->focusWidget(), FindDlgItem(window, test.field)) << test.message;
        });
        // The refused OK leaves the dialog open, and a run whose steps end that way returns
        // IDCANCEL.
        EXPECT_EQ(result, IDCANCEL) << test.message;
        EXPECT_EQ(run.boxes, std::vector<std::string> {test.message});
        // Nothing may be written before the last check has passed: in the row with the body 100%
        // the 'From' field is valid, yet it must not reach the record.
        EXPECT_TRUE(record.Email().m_from.IsEmpty()) << test.message;
    }
}
