/*
 * Builds and runs the dialog that takes a new password for an action. The placeholder starts from
 * whether the action already holds a password, and OnInitDialog lets it watch both edits. On OK,
 * DoDataExchange reads the edits, checks the pair and writes the action only if the placeholder no
 * longer reports itself unchanged.
 */
#include "PasswordPropertiesDialog.h"

#include "TemplateParts.h"
#include "Validators.h"

#include "Config/TriggerInfo.h"
#include "Mfc/DialogTemplate.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
QLineEdit* PasswordField(QWidget* parent, int id)
{
    auto* edit = new QLineEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    SetDlgCtrlID(edit, id);
    return edit;
}

void BuildPasswordProperties(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* group = new QGroupBox(QStringLiteral("Password"), window);
    auto* fields = new QVBoxLayout(group);
    fields->addWidget(PasswordField(group, IDC_TRANSFER_PASSWORD));
    auto* confirmLabel = new QLabel(QStringLiteral("Confirm password"), group);
    SetDlgCtrlID(confirmLabel, IDC_TRANSFER_PASSWORD_CONFIRM_LABEL);
    fields->addWidget(confirmLabel);
    fields->addWidget(PasswordField(group, IDC_TRANSFER_PASSWORD_CONFIRM));
    auto* note = new QLabel(QStringLiteral("(Password will be encrypted.)"), group);
    SetDlgCtrlID(note, IDC_TRANSFER_PASSWORD_NOTE);
    fields->addWidget(note);
    layout->addWidget(group);
    layout->addLayout(AddOkCancelRow(window));
}
// The number must stay equal to IDD_PASSWORD_PROPERTIES, which the constructor passes to CDialog.
DRAVIK_DIALOG_TEMPLATE(1051, u"Password Properties", WS_CAPTION, BuildPasswordProperties);
} // namespace

PasswordPropertiesDialog::PasswordPropertiesDialog(ActionInfoTransfer& action, CWnd* parent)
    : CDialog(IDD_PASSWORD_PROPERTIES, parent), m_action(action), m_password(u"", Str::Sensitive),
      m_confirmation(u"", Str::Sensitive), m_placeholder(!action.m_transferPassword.IsEmpty())
{
}

BOOL PasswordPropertiesDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_placeholder.Watch(this, {IDC_TRANSFER_PASSWORD, IDC_TRANSFER_PASSWORD_CONFIRM});
    // With a password stored, OK keeps it; without one the administrator starts typing at once.
    GetDlgItem(m_placeholder.IsUnchanged() ? IDOK : IDC_TRANSFER_PASSWORD)->SetFocus();
    // FALSE tells the dialog code that the focus has been set here and must not be moved to the
    // first control.
    return FALSE;
}

void PasswordPropertiesDialog::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    if (!exchange->m_bSaveAndValidate)
        return;
    // Only a save gets this far: on loading, the stored password is not copied into the edits.
    DDX_Text(exchange, IDC_TRANSFER_PASSWORD, m_password);
    DDX_Text(exchange, IDC_TRANSFER_PASSWORD_CONFIRM, m_confirmation);
    DDV_PasswordPair(exchange, m_password, m_confirmation, IDC_TRANSFER_PASSWORD, true, true);
    // The action is written after the check, so a pair that fails leaves its old password in
    // place.
    if (!m_placeholder.IsUnchanged())
        m_action.m_transferPassword = m_password;
}

void PasswordPropertiesDialog::OnDestroy()
{
    // The edits hold the typed text apart from the member strings, so both need cleaning as well.
    CleanSensitiveDataEdit(GetDlgItem(IDC_TRANSFER_PASSWORD));
    CleanSensitiveDataEdit(GetDlgItem(IDC_TRANSFER_PASSWORD_CONFIRM));
}
