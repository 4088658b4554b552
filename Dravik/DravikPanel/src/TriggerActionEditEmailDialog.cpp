/*
 * Builds the editor for an e-mail action and moves its four texts between the controls and the
 * record. The constructor copies the texts into members; DoDataExchange carries them to the
 * controls when loading and back when saving. On saving, the fields are checked in turn and the
 * record's e-mail is written after the last check, so a failed check leaves the stored texts as
 * they were.
 */
#include "TriggerActionEditEmailDialog.h"

#include "PageHelpers.h"
#include "TemplateParts.h"
#include "TriggerActionInfo.h"

#include "Mfc/MessageBox.h"
#include "PanelKit/DataExchange.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace
{
void BuildEmailEditor(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* grid = new QGridLayout;
    AddLabelledField(grid, "&From:", new QLineEdit, IDC_ACTION_EMAIL_FROM, 0);
    AddLabelledField(grid, "&To:", new QLineEdit, IDC_ACTION_EMAIL_TO, 1);
    AddLabelledField(grid, "&Subject:", new QLineEdit, IDC_ACTION_EMAIL_SUBJECT, 2);
    AddLabelledField(grid, "&Body:", new QPlainTextEdit, IDC_ACTION_EMAIL_BODY, 3);
    layout->addLayout(grid);
    AddActionEditorCommonControls(window, layout, false);
}
// The number equals IDD_TRIGGER_ACTION_EMAIL, which the constructor passes to the base; change
// both together.
DRAVIK_DIALOG_TEMPLATE(1186, u"", WS_CAPTION, BuildEmailEditor);
} // namespace

TriggerActionEditEmailDialog::TriggerActionEditEmailDialog(const VUnicodeString& titleName, bool adding,
                                                           TriggerActionInfoEmail* record, const WCHAR* letters,
                                                           const VUnicodeString& help, CWnd* parent)
    : TriggerActionEditDialogBase(IDD_TRIGGER_ACTION_EMAIL, titleName, u"Email", adding, record, letters, help, false,
                                  false, parent),
      m_email(record), m_from(record->Email().m_from), m_to(record->Email().m_to),
      m_subject(record->Email().m_subject), m_body(record->Email().m_body)
{
}

void TriggerActionEditEmailDialog::ValidateEmailField(CDataExchange* exchange, const WCHAR* name,
                                                      const VUnicodeString& text, int id, bool substitutions,
                                                      bool emptyAllowed)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    // A single "%" anywhere is enough to refuse the field. Fail() leaves by exception, as in MFC,
    // so the code check below is not reached.
    if (!substitutions && text.Find(u'%') >= 0)
    {
        AfxMessageBox(u"Parameter substitutions are not valid in the 'From' or 'To' fields.", MB_OK);
        exchange->PrepareEditCtrl(id);
        exchange->Fail();
    }
    // The caller's name completes the message: "'From' field" becomes "The 'From' field", and an
    // empty text is reported as "The 'From' field cannot be empty."
    const VUnicodeString field = VUnicodeString(u"The ") + VUnicodeString(name);
    ValidateSubstitutions(exchange, field, text, m_letters, id, emptyAllowed);
}

void TriggerActionEditEmailDialog::DoDataExchange(CDataExchange* exchange)
{
    TriggerActionEditDialogBase::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_ACTION_EMAIL_FROM, m_from);
    DDX_Text(exchange, IDC_ACTION_EMAIL_TO, m_to);
    DDX_Text(exchange, IDC_ACTION_EMAIL_SUBJECT, m_subject);
    DDX_Text(exchange, IDC_ACTION_EMAIL_BODY, m_body);
    if (!exchange->m_bSaveAndValidate)
        return;
    // The emptiness and "%" checks come before the address check, so a blank sender gets the
    // message about an empty field first.
    ValidateEmailField(exchange, u"'From' field", m_from, IDC_ACTION_EMAIL_FROM, false, false);
    DDV_EmailAddress(exchange, u"From", m_from, IDC_ACTION_EMAIL_FROM, false);
    ValidateEmailField(exchange, u"'To' field", m_to, IDC_ACTION_EMAIL_TO, false, false);
    DDV_EmailAddress(exchange, u"To", m_to, IDC_ACTION_EMAIL_TO, true);
    ValidateEmailField(exchange, u"subject", m_subject, IDC_ACTION_EMAIL_SUBJECT, true, false);
    // The body is the one text that may be left empty.
    ValidateEmailField(exchange, u"body", m_body, IDC_ACTION_EMAIL_BODY, true, true);
    ActionInfoEmail& email = m_email->Email();
    email.m_from = m_from;
    email.m_to = m_to;
    email.m_subject = m_subject;
    email.m_body = m_body;
}
